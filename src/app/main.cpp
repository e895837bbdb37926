#include "app/OrvaluneApp.h"
#include "platform/instance/DisplayCheck.h"
#include "platform/instance/SingleInstance.h"
#include "platform/instance/StartupFeedback.h"
#include "platform/process/AboutToQuit.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>

int main(int argc, char **argv)
{
    // Global hot keys, and a panel placed beside its tray icon, need X11: on a Wayland session
    // the application runs through XWayland where there is one, unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    if (const QString problem = startup::displayProblem(); !problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", problem.toLocal8Bit().constData());
        return 1;
    }

    const QByteArray startupId = startup::takeStartupId();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvalune"));
    QApplication::setOrganizationName(QStringLiteral("Orvalune"));
    QApplication::setApplicationVersion(QStringLiteral(ORVALUNE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.orvalune.Orvalune"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("org.orvalune.Orvalune"),
                                                 QIcon(QStringLiteral(":/org.orvalune.Orvalune.svg"))));

    SingleInstance instance;
    switch (instance.start()) {
    case SingleInstance::Role::Primary:
        break;
    case SingleInstance::Role::Secondary:
        startup::complete(startupId);
        return 0;
    case SingleInstance::Role::Failed:
        startup::complete(startupId);
        std::fprintf(stderr, "Orvalune: another instance is running but does not answer\n");
        return 1;
    }

    // Before the model exists, so that a signal during start-up still ends through the clean-up.
    quitOnTerminationSignals();
    OrvaluneApp app;
    QObject::connect(&instance, &SingleInstance::activationRequested, &app, &OrvaluneApp::showMainWindow);
    return application.exec();
}
