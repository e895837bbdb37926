// What the level meters cost: the CPU time of the whole process (every thread, the sound
// server's client threads included) per second of wall time, with the main window showing three
// members of a running multi-output on a private server, once with sound playing through the
// output, once in silence, once playing without any level reading (the meters at rest, no peak
// streams), once with the bars moving at a fixed level and no readings (the drawing alone), and
// with the output off. The sound comes from another process, so its cost is not
// counted.
#include "platform/engine/PulseEngine.h"
#include "platform/engine/PulseLevelMonitor.h"
#include "platform/hardware/PulseAudioHardware.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "ui/DeviceRow.h"
#include "ui/MainView.h"
#include "zones/ZoneStore.h"

#include "DirectTermination.h"
#include "MemoryPreferences.h"
#include "PulseFixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>

namespace {

constexpr int kSeconds = 5;

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU milliseconds per second of the whole process, and of the main thread alone.
struct Cost {
    double process;
    double mainThread;
};

void run(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// While the event loop runs for kSeconds.
Cost measure()
{
    run(1000); // streams started, meters faded in
    QElapsedTimer wall;
    wall.start();
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), main = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    run(kSeconds * 1000);
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    return {(cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) * 1000.0 / seconds,
            (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main) * 1000.0 / seconds};
}

void print(const char *server, const char *situation, Cost cost)
{
    std::printf("%-12s %-28s %9.1f ms %12.1f ms\n", server, situation, cost.process, cost.mainThread);
}

bool spin(const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::printf("CPU time per second of wall time, main window with three rows of a running output\n");
    std::printf("%-12s %-28s %12s %15s\n", "server", "", "process", "main thread");
    for (SoundServer server : {SoundServer::PulseAudio, SoundServer::PipeWire}) {
        QList<PulseFixture::Device> devices;
        for (const char *name : {"left", "right", "sub"}) {
            PulseFixture::Device d;
            d.name = QString::fromLatin1(name);
            d.description = d.name + QStringLiteral(" Speaker");
            d.formFactor = QStringLiteral("speaker");
            devices << d;
        }
        PulseFixture fixture(server, devices);
        if (!fixture.ok()) {
            std::printf("no private sound server: %s\n", qPrintable(fixture.error()));
            return 1;
        }

        PulseAudioHardware hardware(OutputDevices::aggregateUID, fixture.server());
        DirectTermination termination;
        MemoryPreferences preferences;
        PulseLevelMonitor levels(fixture.server());
        levels::setApplicationLevelMonitor(&levels);
        {
            MultiOutputController controller(hardware, termination);
            ZoneStore zones(preferences);
            MainView view(controller, zones, preferences, std::make_unique<PulseEngine>(fixture.server()));
            view.resize(520, 720);
            view.show();
            for (const AudioOutputDevice &device : controller.devices())
                controller.setDeviceSelected(device.id, true);
            if (controller.selected().size() != 3) {
                std::printf("expected three outputs, found %lld\n",
                            static_cast<long long>(controller.selected().size()));
                return 1;
            }

            const Cost off = measure();
            controller.activate();
            if (!spin([&] { return controller.isActive(); })) {
                std::printf("the multi-output did not start\n");
                return 1;
            }
            const Cost silence = measure();

            // A tone through the multi-output, from a process of its own.
            QFile tone(fixture.directory() + QStringLiteral("/tone.raw"));
            tone.open(QIODevice::WriteOnly);
            const int rate = 48000, seconds = 4 * kSeconds;
            QByteArray samples(qsizetype(rate) * seconds * qsizetype(sizeof(float)), Qt::Uninitialized);
            auto *out = reinterpret_cast<float *>(samples.data());
            for (int i = 0; i < rate * seconds; ++i)
                out[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * i / rate));
            tone.write(samples);
            tone.close();
            QProcess player;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("PULSE_SERVER"), fixture.server());
            env.insert(QStringLiteral("HOME"), fixture.directory());
            player.setProcessEnvironment(env);
            player.start(QStringLiteral("pacat"),
                         {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--format=float32le"),
                          QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                          QStringLiteral("--device=") + OutputDevices::aggregateUID, tone.fileName()});
            if (!player.waitForStarted(3000)) {
                std::printf("pacat did not start\n");
                return 1;
            }
            const Cost sound = measure();

            // The same without level readings: the meters stay at rest, no peak stream runs.
            controller.deactivate();
            levels::setApplicationLevelMonitor(nullptr);
            controller.activate();
            spin([&] { return controller.isActive(); });
            const Cost unmetered = measure();
            // The bars moving at a fixed level with no readings, as a meter that measures
            // nothing moves: what the drawing alone costs.
            for (DeviceRow *row : view.rows())
                row->setSoundLevel(0.5f);
            const Cost drawing = measure();
            player.kill();
            player.waitForFinished(2000);
            controller.deactivate();

            const char *name = soundServerName(server);
            print(name, "output off", off);
            print(name, "three rows, silence", silence);
            print(name, "three rows, sound", sound);
            print(name, "three rows, sound, no meter", unmetered);
            print(name, "three rows, drawing only", drawing);
        }
        levels::setApplicationLevelMonitor(nullptr);
    }
    return 0;
}
