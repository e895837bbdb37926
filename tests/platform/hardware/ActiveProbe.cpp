// A second Orvalune-like client on a given server: "activate" on standard input builds the
// multi-output from the sinks named on the command line; SIGTERM, SIGINT and SIGHUP end it as
// the application would. It reports each step on standard output.
#include "platform/hardware/PulseAudioHardware.h"
#include "platform/process/AboutToQuit.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return 2;
    quitOnTerminationSignals();
    PulseAudioHardware hardware(OutputDevices::aggregateUID, args.first());
    AboutToQuit willTerminate;
    MultiOutputController controller(hardware, willTerminate);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        if (QByteArray(line).startsWith("activate")) {
            DeviceIDSet members;
            for (const AudioOutputDevice &d : controller.devices())
                if (args.mid(1).contains(d.uid))
                    members.insert(d.id);
            controller.setSelected(members);
            controller.activate();
            std::printf("active=%d\n", controller.isActive() ? 1 : 0);
            std::fflush(stdout);
        }
    });
    std::printf("ready devices=%d\n", int(controller.devices().size()));
    std::fflush(stdout);
    const int code = app.exec();
    std::printf("ended\n");
    std::fflush(stdout);
    return code;
}
