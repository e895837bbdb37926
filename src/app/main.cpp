#include "app/CommandLine.h"
#include "app/OrvaluneApp.h"
#include "calibration/Calibration.h"
#include "model/AppModel.h"
#include "model/RemoteCommands.h"
#include "platform/dbus/OrvaluneService.h"
#include "platform/instance/DisplayCheck.h"
#include "platform/instance/SingleInstance.h"
#include "platform/instance/StartupFeedback.h"
#include "platform/measurement/PulseMeasurement.h"
#include "platform/process/AboutToQuit.h"
#include "platform/process/StallProbe.h"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// A start that only handed over to the running instance ends here, without tearing down Qt:
// now and then Qt's D-Bus thread did not let the process end at all.
[[noreturn]] void endAtOnce(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    // A request to the running instance needs no display, and must not become an instance.
    if (const std::optional<int> status = cli::run(argc, argv))
        return *status;

    // A panel placed beside its tray icon, and hot keys where the desktop has no global-shortcuts
    // portal, need X11: on a Wayland session the application runs through XWayland where there
    // is one, unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    if (const QString problem = startup::displayProblem(); !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
        return 1;
    }

    const QByteArray startupId = startup::takeStartupId();
    QApplication application(argc, argv);
    // The splash decodes on pooled threads, which would otherwise stay for 30 s after it has gone.
    QThreadPool::globalInstance()->setExpiryTimeout(2000);
    QApplication::setApplicationName(QStringLiteral("Orvalune"));
    QApplication::setOrganizationName(QStringLiteral("Orvalune"));
    QApplication::setApplicationVersion(QStringLiteral(ORVALUNE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.orvalune.Orvalune"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("org.orvalune.Orvalune"),
                                                 QIcon(QStringLiteral(":/org.orvalune.Orvalune.svg"))));

    // On the bus before its name is taken, so that a later start finds both at once.
    OrvaluneService service;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    const bool onBus = service.publish(bus);
    SingleInstance instance;
    switch (onBus ? instance.startOnBus(bus) : instance.start()) {
    case SingleInstance::Role::Primary:
        break;
    case SingleInstance::Role::Secondary:
        startup::complete(startupId);
        endAtOnce(0);
    case SingleInstance::Role::Failed:
        startup::complete(startupId);
        std::fprintf(stderr, "Orvalune: another instance is running but does not answer\n");
        endAtOnce(1);
    }

    // Before the model exists, so that a signal during start-up still ends through the clean-up.
    quitOnTerminationSignals();
    calibration::setMeasurementFactory([] { return std::make_unique<PulseMeasurement>(); });
    // Before the application is built, so that its first gap is how long the start held the
    // main thread before the first event.
    std::unique_ptr<StallProbe> stallProbe;
    if (const QString path = qEnvironmentVariable("ORVALUNE_STALL_PROBE"); !path.isEmpty())
        stallProbe = std::make_unique<StallProbe>(path);
    OrvaluneApp app;
    QObject::connect(&instance, &SingleInstance::activationRequested, &app, &OrvaluneApp::showMainWindow);
    QObject::connect(&service, &OrvaluneService::showWindowRequested, &app, &OrvaluneApp::showMainWindow);
    RemoteCommands commands(app.app());
    service.attach(commands);
    const int code = QApplication::exec();
    // The commands go before the application; the service, on the bus since the start, after both.
    service.detach();
    return code;
}
