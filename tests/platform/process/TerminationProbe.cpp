// Runs a controller with an active multi-output device on the simulated hardware until the
// process is asked to end, then reports what the hardware was left with.
#include "audio/MultiOutputController.h"
#include "platform/process/AboutToQuit.h"

#include "SimulatedHardware.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    quitOnTerminationSignals();

    SimulatedHardware hw;
    hw.addOutput(10, QStringLiteral("usb"), QStringLiteral("USB"), hal::fourCC("usb "));
    hw.addOutput(11, QStringLiteral("builtin"), QStringLiteral("Eingebaut"));
    hw.defaultOutput = 11;

    AboutToQuit willTerminate;
    MultiOutputController controller(hw, willTerminate);
    controller.setSelected({10});
    controller.activate();
    std::printf("ready active=%d default=%u\n", controller.isActive(), hw.defaultOutput);
    std::fflush(stdout);

    const int code = app.exec();
    std::printf("left default=%u aggregates=%zu\n", hw.defaultOutput, hw.aggregates().size());
    return code;
}
