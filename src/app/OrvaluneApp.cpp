#include "app/OrvaluneApp.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "hotkeys/HotKeyCenter.h"
#include "model/AppModel.h"
#include "platform/engine/PulseEngine.h"
#include "platform/engine/PulseLevelMonitor.h"
#include "platform/hardware/PulseAudioHardware.h"
#include "platform/instance/WindowActivation.h"
#include "platform/keyboard/LocalKeyMonitor.h"
#include "platform/keyboard/PortalHotKeyPort.h"
#include "platform/keyboard/X11HotKeyPort.h"
#include "platform/network/PulseNetworkSpeakers.h"
#include "platform/preferences/SettingsPreferences.h"
#include "platform/process/AboutToQuit.h"
#include "ports/ApplicationResources.h"
#include "ports/ImageSource.h"
#include "ui/Appearance.h"
#include "ui/ContentView.h"
#include "ui/TrayIcon.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

// The application whose clean-up must still run should the process end without an orderly quit.
OrvaluneApp *pendingCleanUp = nullptr;

// The launch animation: the bundled asset, read by the platform's image reader. Once the
// splash is gone, the memory of its frames goes back to the system.
SplashAnimation::Sources splashSources()
{
    return {[] { return resources::dataAsset(QStringLiteral("SplashAnim")); },
            [](const QByteArray &bytes) { return imageio::imageSourceCreateWithData(bytes); },
            imageio::returnFreedMemory};
}

// On a Wayland session no client can grab keys: the desktop binds them, through its
// global-shortcuts portal where it offers one. Elsewhere, and without the portal, keys are
// grabbed on the X server (through XWayland such a grab sees keys only while one of its
// windows has the focus).
std::unique_ptr<hotkey::HotKeyPort> platformHotKeyPort()
{
    if (keyboard::PortalHotKeyPort::isWaylandSession() && keyboard::PortalHotKeyPort::isOffered())
        return std::make_unique<keyboard::PortalHotKeyPort>(QGuiApplication::desktopFileName());
    return std::make_unique<keyboard::X11HotKeyPort>();
}

} // namespace

struct OrvaluneApp::RealPorts {
    // The window opens while the server is connected and listed.
    PulseAudioHardware hardware{OutputDevices::aggregateUID, PulseAudioHardware::FirstListing::inBackground};
    AboutToQuit willTerminate;
    SettingsPreferences preferences;
    keyboard::LocalKeyMonitor keyMonitor;
    PulseLevelMonitor levelMonitor;
    PulseNetworkSpeakers networkSpeakers;
};

OrvaluneApp::OrvaluneApp(QObject *parent) : OrvaluneApp(std::make_unique<RealPorts>(), parent) {}

OrvaluneApp::OrvaluneApp(std::unique_ptr<RealPorts> real, QObject *parent) : QObject(parent), m_real(std::move(real))
{
    HotKeyCenter::setPlatformPort(platformHotKeyPort());
    keys::setApplicationKeyMonitor(&m_real->keyMonitor);
    levels::setApplicationLevelMonitor(&m_real->levelMonitor);
    m_ports.reset(new Ports{m_real->hardware, m_real->willTerminate, m_real->preferences, HotKeyCenter::shared(),
                            [] { return std::make_unique<PulseEngine>(); }, &m_real->networkSpeakers});
    // The icon is made even without a tray host: one that starts later picks it up.
    start(true, &QSystemTrayIcon::isSystemTrayAvailable);
}

OrvaluneApp::OrvaluneApp(Ports ports, bool useTray, QObject *parent)
    : QObject(parent),
      m_ports(std::make_unique<Ports>(std::move(ports)))
{
    start(useTray, [useTray] { return useTray; });
}

OrvaluneApp::~OrvaluneApp()
{
    if (pendingCleanUp == this)
        pendingCleanUp = nullptr;
    // Views refer to the model, the model to the ports: they go in that order.
    if (m_window) {
        disconnect(m_window, nullptr, this, nullptr);
        delete m_window.data();
    }
    m_tray.reset();
    m_appearance.reset();
    m_app.reset();
    if (HotKeyCenter::applicationCenter() == &m_ports->hotKeys)
        HotKeyCenter::setApplicationCenter(nullptr);
    if (m_real) {
        keys::setApplicationKeyMonitor(nullptr);
        levels::setApplicationLevelMonitor(nullptr);
    }
}

void OrvaluneApp::start(bool useTray, std::function<bool()> trayShown)
{
    m_trayShown = std::move(trayShown);
    // Everything the user can see is built on a model with its zones loaded and their hot keys
    // registered; the devices may come in after the window is shown.
    m_app =
        std::make_unique<AppModel>(m_ports->hardware, m_ports->willTerminate, m_ports->preferences, m_ports->hotKeys);
    if (m_ports->networkSpeakers)
        m_app->attachNetworkSpeakers(*m_ports->networkSpeakers, m_ports->preferences);
    // The views show what the model registered.
    HotKeyCenter::setApplicationCenter(&m_ports->hotKeys);
    m_appearance = std::make_unique<AppearanceController>(m_ports->preferences);

    // The controller restores the output on aboutToQuit; after that nothing is left to do at exit.
    m_ports->willTerminate.observe(this, [this] {
        if (pendingCleanUp == this)
            pendingCleanUp = nullptr;
    });

    QGuiApplication::setQuitOnLastWindowClosed(false);
    if (useTray) {
        m_tray = std::make_unique<TrayIcon>(m_app->controller(), m_app->zones());
        m_tray->panel()->setOpenWindow([this] { showMainWindow(); });
        m_tray->panel()->setTerminate([this] { terminate(); });
    }
    showMainWindow();

    // When the X server goes away with the session, the toolkit ends the process with exit()
    // and no aboutToQuit; the output must come back all the same.
    static bool registered = false;
    if (!registered) {
        registered = std::atexit(&OrvaluneApp::cleanUpAtExit) == 0;
    }
    pendingCleanUp = this;
}

void OrvaluneApp::cleanUpAtExit()
{
    OrvaluneApp *app = pendingCleanUp;
    pendingCleanUp = nullptr;
    if (!app || !app->m_app || QThread::currentThread() != app->thread())
        return;
    MultiOutputController &controller = app->m_app->controller();
    // The views may already be half torn down; nobody is to redraw from here on.
    controller.blockSignals(true);
    controller.shutDown();
    // The toolkit's and the sound server's threads still run while static objects are torn
    // down, which can crash on the way out; with the output restored there is nothing left to do.
    std::fflush(nullptr);
    std::_Exit(1);
}

ContentView *OrvaluneApp::mainWindow() const
{
    return m_window;
}

void OrvaluneApp::setTerminate(std::function<void()> terminate)
{
    m_terminate = std::move(terminate);
}

void OrvaluneApp::terminate()
{
    if (m_terminate)
        m_terminate();
    else
        QCoreApplication::quit();
}

void OrvaluneApp::showMainWindow()
{
    if (!m_window) {
        auto *window = new ContentView(m_app->controller(), m_app->zones(), m_ports->preferences, m_ports->makeEngine(),
                                       splashSources());
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QStringLiteral("Orvalune"));
        window->resize(kInitialWidth, kInitialHeight);
        connect(window, &QObject::destroyed, this, &OrvaluneApp::mainWindowClosed);
        m_window = window;
    }
    ContentView *window = m_window;
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    startup::bringForward(window->windowHandle());
}

void OrvaluneApp::mainWindowClosed()
{
    // Without a tray the window is the only way in, so closing it ends the application.
    if (!m_tray || !m_trayShown())
        terminate();
}
