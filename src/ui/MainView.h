#pragma once

#include "audio/AudioOutputDevice.h"
#include "ports/LevelMonitor.h"
#include "ui/DeviceRow.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

class MultiOutputController;
class Preferences;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QSpacerItem;
class QToolButton;
class QVBoxLayout;
class ToneGenerator;
class ZonesSection;
class ZoneStore;

namespace engine {
class AudioEngine;
}

namespace ui {
class CopyrightFooter;
class Notice;
} // namespace ui

// The main window's content: header with logo, the "Aktiv" pill, the appearance menu and the
// reload button; the zones and the devices in a scrolling middle; the test tone, activation and
// the copyright line in the footer. It keeps no state but its tone generator: everything shown
// follows the controller, the tone generator and the preferences. What went wrong is said in
// the window: a sound server that cannot be reached in place of the device list, what the last
// activation, zone switch or rebuild came to above the footer's buttons, and preferences that
// could not be saved under the header.
class MainView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMinimumWidth = 460;
    static constexpr int kMinimumHeight = 560;

    // The controller, the store and the preferences must outlive the view; the engine is the one
    // the view's test tone plays through.
    MainView(MultiOutputController &controller, ZoneStore &zones, Preferences &preferences,
             std::unique_ptr<engine::AudioEngine> engine, QWidget *parent = nullptr);
    ~MainView() override;

    ToneGenerator &tone() const { return *m_tone; }
    // The rows built so far, in the controller's device order. Rows that fit on the screen are
    // built at once; the others follow in small batches from the event loop, so that a long
    // device list neither delays the window nor stalls it once shown.
    QList<DeviceRow *> rows() const { return m_rowOrder; }
    // Devices whose rows are still to be built.
    qsizetype pendingRowCount() const { return m_pending.size(); }
    ZonesSection *zonesSection() const { return m_zonesSection; }

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QWidget *buildHeader();
    QWidget *buildDeviceSection();
    QWidget *buildFooter();

    void devicesChanged();
    void placeRows(const QList<DeviceRow *> &order);
    DeviceRow *makeRow(const AudioOutputDevice &device);
    void buildRows(qsizetype count, qint64 budgetNs = -1);
    void buildPendingBatch();
    void scheduleBuild();
    qsizetype rowsFittingOnScreen() const;
    void updatePendingSpace();
    DeviceRow::State stateFor(hal::AudioObjectID id) const;
    void updatePlaceholder();
    void updateStatus();
    void updateSaveNotice();
    void updateRows();
    void watchLevels(const QStringList &uids);
    void updateHeader();
    void updateFooter();
    void updateTone();
    void updateAppearance();
    void restyle();
    void chooseAppearance(const QString &raw);
    QString appearanceRaw() const;

    MultiOutputController &m_controller;
    ZoneStore &m_zones;
    Preferences &m_preferences;
    std::unique_ptr<ToneGenerator> m_tone;

    QLabel *m_logo = nullptr;
    QLabel *m_subtitle = nullptr;
    QWidget *m_pill = nullptr;
    QLabel *m_pillDot = nullptr;
    QLabel *m_pillText = nullptr;
    QToolButton *m_appearanceButton = nullptr;
    QMenu *m_appearanceMenu = nullptr;
    QToolButton *m_reload = nullptr;

    ZonesSection *m_zonesSection = nullptr;
    QWidget *m_placeholder = nullptr;
    QLabel *m_placeholderIcon = nullptr;
    QLabel *m_placeholderTitle = nullptr;
    QLabel *m_placeholderText = nullptr;
    ui::Notice *m_saveNotice = nullptr;
    ui::Notice *m_statusNotice = nullptr;
    QWidget *m_deviceList = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QHash<hal::AudioObjectID, DeviceRow *> m_rows;
    QList<DeviceRow *> m_rowOrder;
    // Listed devices without a row yet, in the controller's order, and the room they will take
    // below the built rows, so that the scroll bar does not jump as they come in.
    QList<hal::AudioObjectID> m_pending;
    QSpacerItem *m_pendingSpace = nullptr;
    int m_plainRowHeight = 50; // of an unselected row, once one is built
    QTimer m_buildTimer;
    // Rows of devices that are gone, hidden, handed to deleteLater a few at a time: a burst may
    // take hundreds away at once.
    QList<QPointer<DeviceRow>> m_retired;
    QTimer m_retireTimer;
    bool m_painted = false;
    // The sound of the rows whose meters show, from the application's level monitor.
    std::unique_ptr<levels::LevelMonitor::Watch> m_levelWatch;
    QStringList m_levelsWatched;

    QPushButton *m_toneButton = nullptr;
    QPushButton *m_activate = nullptr;
    QPushButton *m_deactivate = nullptr;
    ui::CopyrightFooter *m_copyright = nullptr;
};
