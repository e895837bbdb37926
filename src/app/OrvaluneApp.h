#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class AppModel;
class AppearanceController;
class ContentView;
class HotKeyCenter;
class TrayIcon;
class Preferences;
class WillTerminate;

namespace engine {
class AudioEngine;
}
namespace hal {
class AudioHardware;
}
namespace network {
class NetworkSpeakers;
}

// The running application: the model, shared by the tray panel and every main window, the
// appearance applied to all of them, and the windows themselves.
class OrvaluneApp : public QObject {
    Q_OBJECT
public:
    using EngineFactory = std::function<std::unique_ptr<engine::AudioEngine>()>;

    // What the application runs on. Everything referred to must outlive the application object.
    struct Ports {
        hal::AudioHardware &hardware;
        WillTerminate &willTerminate;
        Preferences &preferences;
        HotKeyCenter &hotKeys;
        // One engine for each main window's test tone.
        EngineFactory makeEngine;
        // Speakers on other machines; none offered without it.
        network::NetworkSpeakers *networkSpeakers = nullptr;
    };

    // The product: the user's sound server, the X11 keyboard, the user's settings file and the
    // sound server's playback. A QApplication must exist.
    explicit OrvaluneApp(QObject *parent = nullptr);
    // On the given ports; with `useTray` false it runs as on a desktop without a tray.
    OrvaluneApp(Ports ports, bool useTray, QObject *parent = nullptr);
    ~OrvaluneApp() override;

    AppModel &app() const { return *m_app; }
    AppearanceController &appearance() const { return *m_appearance; }
    // The tray icon and its panel; none when run without a tray.
    TrayIcon *tray() const { return m_tray.get(); }
    // The open main window, if any.
    ContentView *mainWindow() const;

    // Brings the open main window to the front, or opens a new one (which plays the splash).
    void showMainWindow();
    // How the application ends once cleaned up; QCoreApplication::quit unless replaced.
    void setTerminate(std::function<void()> terminate);

    static constexpr int kInitialWidth = 520;
    static constexpr int kInitialHeight = 720;

private:
    struct RealPorts;
    OrvaluneApp(std::unique_ptr<RealPorts> real, QObject *parent);
    void start(bool useTray, std::function<bool()> trayShown);
    void mainWindowClosed();
    void terminate();
    static void cleanUpAtExit();

    std::unique_ptr<RealPorts> m_real;
    std::unique_ptr<Ports> m_ports;
    std::unique_ptr<AppModel> m_app;
    std::unique_ptr<AppearanceController> m_appearance;
    std::unique_ptr<TrayIcon> m_tray;
    QPointer<ContentView> m_window;
    std::function<void()> m_terminate;
    // Whether a tray host shows the icon right now.
    std::function<bool()> m_trayShown;
};
