#pragma once

#include "ports/KeyMonitor.h"
#include "ui/HotKeySheet.h"
#include "ui/ZoneNameDialog.h"
#include "zones/Zone.h"

#include <QAbstractButton>
#include <QPointer>

class MultiOutputController;
class QAction;
class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class ZoneStore;

namespace ui {
class ElidedLabel;
}

// One saved zone: a click activates it (or, for the active zone, switches the output off);
// the context menu re-fills, renames, gives a hot key to or deletes it. Whether its devices
// are present changes only how it looks, never whether it can be clicked. To the keyboard and
// to screen readers it is a check box named after the zone, checked while the zone is active.
class ZoneRow : public QAbstractButton {
    Q_OBJECT

public:
    // The controller, the store and the monitor must outlive the row. Without a monitor the
    // application's monitor is used.
    ZoneRow(MultiOutputController &controller, ZoneStore &zones, const Zone &zone, keys::KeyMonitor *monitor,
            QWidget *parent = nullptr);
    ~ZoneRow() override;

    const Zone &zone() const { return m_zone; }
    // A fresh copy from the store's list.
    void setZone(const Zone &zone);
    void setKeyMonitor(keys::KeyMonitor *monitor) { m_monitor = monitor; }

    bool isActiveZone() const;
    bool isAvailable() const;
    // 1.0, or 0.45 while none of the zone's devices is present.
    qreal faceOpacity() const;

    QMenu *contextMenu() const { return m_menu; }
    QAction *saveSelectionAction() const { return m_saveSelection; }
    QAction *renameAction() const { return m_rename; }
    QAction *hotKeyAction() const { return m_hotKey; }
    QAction *deleteAction() const { return m_delete; }
    // The open dialogs of this row, or null.
    ZoneNameDialog *renameDialog() const { return m_renameDialog; }
    HotKeySheet *hotKeySheet() const { return m_hotKeySheet; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    // Checked follows the active zone; a click only asks the controller.
    void nextCheckState() override {}

private:
    void redraw();
    void updateMenu();
    void openRenameDialog();
    void openHotKeySheet();

    MultiOutputController &m_controller;
    ZoneStore &m_zones;
    Zone m_zone;
    keys::KeyMonitor *m_monitor;

    QWidget *m_face;
    QLabel *m_icon;
    ui::ElidedLabel *m_name;
    QLabel *m_count;
    QLabel *m_hotKeyLabel;
    QGraphicsOpacityEffect *m_dimming;

    QMenu *m_menu;
    QAction *m_saveSelection;
    QAction *m_rename;
    QAction *m_hotKey;
    QAction *m_delete;

    QPointer<ZoneNameDialog> m_renameDialog;
    QPointer<HotKeySheet> m_hotKeySheet;
};
