#pragma once

#include "zones/Zone.h"

#include <QAbstractButton>
#include <QList>
#include <QObject>
#include <QWidget>

#include <functional>

class MultiOutputController;
class ZoneStore;
class QLabel;
class QSystemTrayIcon;
class QVBoxLayout;

// One clickable row of the panel: a leading symbol, a title, and optionally a trailing detail
// (a zone's hot key). The whole row takes the click; a disabled row is drawn faint.
class TrayButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TrayButton(QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    // Which colour the symbol is drawn in, resolved against the current palette when painting.
    enum class SymbolTint { Text, Accent, Secondary };
    SymbolTint symbolTint() const { return m_tint; }
    void setSymbol(const QString &name, SymbolTint tint);

    QString detail() const { return m_detail; }
    void setDetail(const QString &detail);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int kHorizontalMargin = 12;
    static constexpr int kVerticalMargin = 5;
    static constexpr int kSymbolSize = 16;
    static constexpr int kSpacing = 8;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_symbol;
    SymbolTint m_tint = SymbolTint::Text;
    QString m_detail;
    bool m_hovered = false;
};

// The content of the tray panel: the zones to switch, whether the output is on, and the
// commands to switch it off, bring up the window and quit. Everything it shows is read from
// the controller and the zone store whenever they change.
class TrayPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 260;

    // The controller and the store must outlive the panel.
    TrayPanel(MultiOutputController &controller, ZoneStore &zones, QWidget *parent = nullptr);

    // "Fenster öffnen": brings the main window forward, or opens a new one.
    void setOpenWindow(std::function<void()> openWindow) { m_openWindow = std::move(openWindow); }
    // The last step of "Orvalune beenden", once the controller has shut down;
    // QCoreApplication::quit unless set.
    void setTerminate(std::function<void()> terminate) { m_terminate = std::move(terminate); }

    // What "Orvalune beenden" does: has the controller shut down, then ends the application.
    void quit();

    // The zone rows in store order.
    QList<TrayButton *> zoneRows() const { return m_rows; }

signals:
    // A command row (not a zone row) was clicked; the tray closes its window on it.
    void commandTriggered();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void rebuildZoneRows(const QList<Zone> &zones);
    void refreshState();
    void restyle();

    MultiOutputController &m_controller;
    ZoneStore &m_zones;
    std::function<void()> m_openWindow;
    std::function<void()> m_terminate;

    QLabel *m_logo = nullptr;
    QLabel *m_activeDot = nullptr;
    QWidget *m_zoneSection = nullptr;
    QVBoxLayout *m_zoneColumn = nullptr;
    QLabel *m_emptyText = nullptr;
    QList<TrayButton *> m_rows;
    QList<Zone> m_rowZones;
    TrayButton *m_deactivate = nullptr;
};

// The tray icon and the panel it opens: a click on the icon shows the panel as a small
// frameless window beside the icon; a click anywhere else closes it.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(MultiOutputController &controller, ZoneStore &zones, QObject *parent = nullptr);
    ~TrayIcon() override;

    TrayPanel *panel() const { return m_panel; }
    QSystemTrayIcon *systemTrayIcon() const { return m_tray; }

    void showPanel();
    void togglePanel();

    // Where a panel of `size` goes for an icon at `icon`, kept within `screen` (the available
    // area). A StatusNotifier host never tells where its icon is (`icon` is empty), so the panel
    // goes beside `cursor`, the pointer at the click.
    static QPoint panelPosition(const QRect &icon, const QPoint &cursor, const QSize &size, const QRect &screen);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();

    QSystemTrayIcon *m_tray = nullptr;
    TrayPanel *m_panel = nullptr;
    QPoint m_cursorAtOpen;
};
