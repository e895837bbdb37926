#pragma once

#include "audio/AudioOutputDevice.h"
#include "ports/LevelMonitor.h"

#include <QHash>
#include <QList>
#include <QWidget>

#include <memory>

class DeviceRow;
class MultiOutputController;
class Preferences;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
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
    // The rows in the controller's device order.
    QList<DeviceRow *> rows() const { return m_rowOrder; }
    ZonesSection *zonesSection() const { return m_zonesSection; }

protected:
    void changeEvent(QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QWidget *buildHeader();
    QWidget *buildDeviceSection();
    QWidget *buildFooter();

    void devicesChanged();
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
    // The sound of the rows whose meters show, from the application's level monitor.
    std::unique_ptr<levels::LevelMonitor::Watch> m_levelWatch;
    QStringList m_levelsWatched;

    QPushButton *m_toneButton = nullptr;
    QPushButton *m_activate = nullptr;
    QPushButton *m_deactivate = nullptr;
    ui::CopyrightFooter *m_copyright = nullptr;
};
