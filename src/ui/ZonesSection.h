#pragma once

#include "ports/KeyMonitor.h"
#include "ui/ZoneNameDialog.h"
#include "zones/Zone.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QUuid>
#include <QWidget>

class MultiOutputController;
class QLabel;
class QToolButton;
class QVBoxLayout;
class ZoneRow;
class ZoneStore;

// The block of the main window in which the current selection is saved as a zone and the saved
// zones are listed, one row each, in the store's order.
class ZonesSection : public QWidget {
    Q_OBJECT

public:
    // The controller and the store must outlive the section.
    ZonesSection(MultiOutputController &controller, ZoneStore &zones, QWidget *parent = nullptr);

    // Where the hot-key sheets of the rows take their key presses from; by default the
    // application's monitor. Not owned.
    void setKeyMonitor(keys::KeyMonitor *monitor);

    QToolButton *addButton() const { return m_add; }
    QLabel *hint() const { return m_hint; }
    // In store order.
    QList<ZoneRow *> rows() const;
    // The open "Neue Zone" dialog, or null.
    ZoneNameDialog *newZoneDialog() const { return m_newZoneDialog; }

private:
    void rebuild(const QList<Zone> &zones);
    void openNewZoneDialog();
    void restyle();
    void changeEvent(QEvent *event) override;

    MultiOutputController &m_controller;
    ZoneStore &m_zones;
    keys::KeyMonitor *m_keyMonitor = nullptr;

    QToolButton *m_add;
    QLabel *m_hint;
    QVBoxLayout *m_rowsLayout;
    QHash<QUuid, ZoneRow *> m_rows;
    QList<ZoneRow *> m_order;
    QPointer<ZoneNameDialog> m_newZoneDialog;
};
