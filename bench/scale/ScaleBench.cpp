// How the device side grows with the number of sinks, on both servers, with 3 and 300 null
// sinks: the cost of one device listing through the hardware layer, and the longest time the
// main thread is blocked while a zone is switched on, as the window and the hot keys do it, and
// off (a 1 ms timer on the main thread notes every gap between its ticks), with the controller's
// signals counted per activation, and the time until switching off is done on the server; the
// worst gap also while the output is rebuilt with new delays; and
// how long connecting (which waits for the first sync) and creating the controller take.
#include "platform/hardware/PulseAudioHardware.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "zones/Zone.h"

#include "DirectTermination.h"
#include "PulseFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock counts in whole ticks. Converting through a double keeps the fraction, so
// 1,500,000 ns comes out as 1.5 ms and not 1.
double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Collects the readings of one quantity. With no readings each statistic is 0, so a print never
// dereferences the end of an empty vector.
struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double median() const
    {
        if (values.empty())
            return 0;
        // Sorts a copy, which keeps the method const and leaves the readings in the order they
        // were taken.
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        // For an even count this is the upper of the two middle values: 40 listings give index 20,
        // the 21st smallest. 15 runs give index 7, the exact middle.
        return v[v.size() / 2];
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

// The longest gap between two ticks of a 1 ms timer on the main thread since the last reset.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        // The lambda holds this, so the probe must stay where it was built. The timer is a member
        // and takes the connection with it when the probe goes.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            m_worst = std::max(m_worst, now - m_last);
            m_last = now;
        });
        m_timer.start();
        reset();
    }
    // Starts a new period: a gap that began earlier counts only from here on.
    void reset()
    {
        m_last = Clock::now();
        m_worst = {};
    }
    // Includes the gap still open. If the thread was blocked for 40 ms and this is read before the
    // next tick, the timer has not noted those 40 ms yet.
    double worstMs() const { return ms(std::max(m_worst, Clock::now() - m_last)); }

private:
    QTimer m_timer;
    Clock::time_point m_last;
    Clock::duration m_worst{};
};

// Spins a nested event loop, so the probe's ticks, single shots and the controller's events are
// all handled meanwhile.
void runEventsFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Tests the condition before the time limit, so one that already holds returns true without
// running any events. Otherwise it is tested about every millisecond, and false means that the
// limit passed first.
bool runEventsUntil(const std::function<bool()> &done, int boundMs = 5000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.hasExpired(boundMs))
            return false;
        runEventsFor(1);
    }
    return true;
}

bool multiOutputListed(hal::AudioHardware &hw)
{
    constexpr hal::PropertyAddress uidAddress{hal::kAudioDevicePropertyDeviceUID, hal::kAudioObjectPropertyScopeGlobal,
                                              hal::kAudioObjectPropertyElementMain};
    for (hal::AudioObjectID id : OutputDevices::allDeviceIDs(hw))
        if (OutputDevices::readString(hw, id, uidAddress) == OutputDevices::aggregateUID)
            return true;
    return false;
}

QString defaultSink(hal::AudioHardware &hw)
{
    constexpr hal::PropertyAddress defaultAddress{hal::kAudioHardwarePropertyDefaultOutputDevice,
                                                  hal::kAudioObjectPropertyScopeGlobal,
                                                  hal::kAudioObjectPropertyElementMain};
    constexpr hal::PropertyAddress uidAddress{hal::kAudioDevicePropertyDeviceUID, hal::kAudioObjectPropertyScopeGlobal,
                                              hal::kAudioObjectPropertyElementMain};
    hal::AudioObjectID id = 0;
    std::uint32_t size = sizeof id;
    if (hw.getPropertyData(hal::kAudioObjectSystemObject, defaultAddress, &size, &id) != 0)
        return {};
    return OutputDevices::readString(hw, id, uidAddress).value_or(QString());
}

void measure(SoundServer server, int sinkCount)
{
    QList<PulseFixture::Device> devices;
    for (int i = 0; i < sinkCount; ++i) {
        PulseFixture::Device d;
        d.name = QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0'));
        d.description = QStringLiteral("Lautsprecher %1").arg(i, 3, 10, QLatin1Char('0'));
        d.bus = i % 3 == 0 ? QStringLiteral("usb") : QString();
        devices << d;
    }
    PulseFixture pulse(server, devices, {QStringLiteral("set-default-sink s000")});
    if (!pulse.ok()) {
        std::printf("%s, %d sinks: sound server did not start: %s\n", soundServerName(server), sinkCount,
                    qPrintable(pulse.error()));
        return;
    }
    const auto connectStart = Clock::now();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    const double connectMs = ms(Clock::now() - connectStart);
    runEventsUntil([&] { return int(OutputDevices::outputDevices(hw).size()) == sinkCount; });

    Figures listing;
    for (int run = 0; run < 40; ++run) {
        const auto start = Clock::now();
        const auto listed = OutputDevices::outputDevices(hw);
        listing.add(ms(Clock::now() - start));
        if (listed.size() != sinkCount)
            std::printf("  listing %d found %lld devices\n", run, static_cast<long long>(listed.size()));
    }
    std::printf("%-10s %3d sinks: one listing %8.3f ms (min %.3f, max %.3f), %.2f us per device\n",
                soundServerName(server), sinkCount, listing.median(), listing.min(), listing.max(),
                listing.median() * 1000.0 / sinkCount);

    DirectTermination termination;
    const auto creationStart = Clock::now();
    MultiOutputController controller(hw, termination);
    std::printf("%-10s %3d sinks: connecting until the first sync %.2f ms, creating the controller %.2f ms\n",
                soundServerName(server), sinkCount, connectMs, ms(Clock::now() - creationStart));
    std::map<QString, int> counts;
    auto count = [&counts](const char *name) { return [&counts, name] { ++counts[QLatin1String(name)]; }; };
    QObject::connect(&controller, &MultiOutputController::devicesChanged, count("devices"));
    QObject::connect(&controller, &MultiOutputController::selectedChanged, count("selected"));
    QObject::connect(&controller, &MultiOutputController::isActiveChanged, count("active"));
    QObject::connect(&controller, &MultiOutputController::volumesChanged, count("volumes"));
    QObject::connect(&controller, &MultiOutputController::delaysMsChanged, count("delays"));
    QObject::connect(&controller, &MultiOutputController::statusMessageChanged, count("status"));

    StallProbe probe;
    for (int members : {3, 8}) {
        if (members > sinkCount)
            continue;
        QStringList uids;
        for (int i = 0; i < members; ++i)
            uids << QStringLiteral("s%1").arg(i * (sinkCount / members), 3, 10, QLatin1Char('0'));
        const Zone zone(QStringLiteral("Bench"), uids);
        Figures call, onStall, offStall, offDone, rebuildStall;
        std::map<QString, Figures> signalsPerActivation;
        for (int run = 0; run < 15; ++run) {
            runEventsFor(30);
            counts.clear();
            probe.reset();
            Clock::duration took{};
            QTimer::singleShot(0, [&] {
                const auto start = Clock::now();
                controller.beginActivateZone(zone);
                took = Clock::now() - start;
            });
            // The aggregate's arrival sets off a refresh of its own: part of the activation.
            const bool on = runEventsUntil([&] { return controller.isActive(); });
            runEventsFor(150);
            onStall.add(probe.worstMs());
            call.add(ms(took));
            for (const char *name : {"devices", "selected", "active", "volumes", "delays", "status"})
                signalsPerActivation[QLatin1String(name)].add(counts[QLatin1String(name)]);
            if (!on)
                std::printf("  run %d did not activate\n", run);

            // New delays at the end of a drag: the output is built anew while it plays. The rebuilt
            // device keeps its ID, so the window is long enough for the slowest rebuild to end in it.
            runEventsFor(30);
            probe.reset();
            QTimer::singleShot(0, [&] {
                controller.setDelayMs(controller.selectedDevices().constFirst().id, run % 2 ? 20.0 : 40.0);
                controller.rebuildAggregate();
            });
            runEventsFor(1000);
            rebuildStall.add(probe.worstMs());
            if (!multiOutputListed(hw) || defaultSink(hw) != OutputDevices::aggregateUID)
                std::printf("  run %d did not rebuild\n", run);

            runEventsFor(30);
            probe.reset();
            Clock::time_point offStart;
            QTimer::singleShot(0, [&] {
                offStart = Clock::now();
                controller.deactivate();
            });
            // Off is done once the output from before is the default and the device is gone.
            const bool off = runEventsUntil([&] {
                return !controller.isActive() && !multiOutputListed(hw) && defaultSink(hw) == QLatin1String("s000");
            });
            offDone.add(ms(Clock::now() - offStart));
            runEventsFor(150);
            offStall.add(probe.worstMs());
            if (!off)
                std::printf("  run %d did not switch off\n", run);
        }
        std::printf("%-10s %3d sinks, %d members: beginActivateZone %6.2f ms (min %.2f, max %.2f); worst main-thread "
                    "gap switching on %6.2f ms (min %.2f, max %.2f), off %6.2f ms (max %.2f); off done after "
                    "%.1f ms (max %.1f)\n",
                    soundServerName(server), sinkCount, members, call.median(), call.min(), call.max(),
                    onStall.median(), onStall.min(), onStall.max(), offStall.median(), offStall.max(), offDone.median(),
                    offDone.max());
        std::printf("           rebuild with new delays: worst main-thread gap %6.2f ms (max %.2f)\n",
                    rebuildStall.median(), rebuildStall.max());
        std::printf("           signals per activation (median):");
        for (const auto &[name, figures] : signalsPerActivation)
            std::printf(" %s %.0f", qPrintable(name), figures.median());
        std::printf("\n");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<int> sinkCounts{3, 300};
    std::vector<SoundServer> servers{SoundServer::PulseAudio, SoundServer::PipeWire};
    const QStringList arguments = app.arguments();
    // Either option narrows the run to one server. They are tested in turn, so with both given the
    // later test wins and only PipeWire is measured.
    if (arguments.contains(QStringLiteral("--pulseaudio")))
        servers = {SoundServer::PulseAudio};
    if (arguments.contains(QStringLiteral("--pipewire")))
        servers = {SoundServer::PipeWire};
    for (SoundServer server : servers)
        for (int sinks : sinkCounts)
            measure(server, sinks);
    return 0;
}
