// How closely the members of a multi-output device play together on a real sound server:
// the measured offset between two members for delays 0/0 and 0/180 ms, from half a second
// after activation, against the server's own combining sink on the same sinks.
#include "platform/hardware/PulseAudioHardware.h"

#include "audio/CoreAudioHAL.h"
#include "audio/MultiOutputController.h"

#include "DirectTermination.h"
#include "PulseFixture.h"
#include "StreamProbe.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int trials = 12;

void pump(int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

PulseFixture::Device sink(const char *name, const char *bus)
{
    PulseFixture::Device d;
    d.name = QString::fromLatin1(name);
    d.description = d.name;
    d.bus = QString::fromLatin1(bus);
    return d;
}

// Offset in ms by which `late` plays the chirp after `early`; none when either missed it.
std::optional<double> measure(const PulseFixture &pulse, const QString &target)
{
    StreamProbe probe(pulse.server());
    if (!probe.ok() || !probe.record({QStringLiteral("a"), QStringLiteral("b")}))
        return std::nullopt;
    const auto chirp = StreamProbe::chirp(0.03, 0.8f);
    std::vector<float> signal = StreamProbe::silence(0.1);
    signal.insert(signal.end(), chirp.begin(), chirp.end());
    if (!probe.play(target, signal))
        return std::nullopt;
    pump(900);
    const auto recordings = probe.finish();
    if (recordings.size() != 2)
        return std::nullopt;
    const double a = StreamProbe::timeOf(recordings[0], chirp);
    const double b = StreamProbe::timeOf(recordings[1], chirp);
    if (a < 0 || b < 0)
        return std::nullopt;
    return (a - b) / 1000.0;
}

void report(const char *what, double expected, std::vector<double> offsets, int misses)
{
    if (offsets.empty()) {
        std::printf("%-34s expected %6.1f ms: no measurement (%d missed)\n", what, expected, misses);
        return;
    }
    std::vector<double> errors;
    for (double o : offsets)
        errors.push_back(std::abs(o - expected));
    std::sort(offsets.begin(), offsets.end());
    std::sort(errors.begin(), errors.end());
    std::printf("%-34s expected %6.1f ms: median offset %8.2f ms, error median %6.2f ms, worst %6.2f ms "
                "(%zu trials, %d missed)\n",
                what, expected, offsets[offsets.size() / 2], errors[errors.size() / 2], errors.back(),
                offsets.size(), misses);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    PulseFixture pulse({sink("a", "usb"), sink("b", "bluetooth")});
    if (!pulse.ok()) {
        std::printf("sound server did not start: %s\n", qPrintable(pulse.error()));
        return 1;
    }
    PulseAudioHardware hw(pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    hal::AudioObjectID a = 0, b = 0;
    for (const auto &d : controller.devices())
        (d.uid == QLatin1String("a") ? a : b) = d.id;

    for (double delay : {0.0, 180.0}) {
        std::vector<double> offsets;
        int misses = 0;
        controller.setSelected({a, b});
        controller.setDelayMs(a, 0);
        controller.setDelayMs(b, delay);
        for (int i = 0; i < trials; ++i) {
            controller.activate();
            if (!controller.isActive()) {
                ++misses;
                continue;
            }
            pump(500);
            // b lags outside the server, so a is held back by the delay.
            if (auto offset = measure(pulse, CoreAudioHAL::aggregateUID))
                offsets.push_back(*offset);
            else
                ++misses;
            controller.deactivate();
        }
        const QByteArray label = QStringLiteral("multi-output, delays 0/%1").arg(delay).toUtf8();
        report(label.constData(), delay, offsets, misses);
    }

    // The reference: the server's combining sink knows no per-member delay.
    for (double delay : {0.0, 180.0}) {
        std::vector<double> offsets;
        int misses = 0;
        for (int i = 0; i < trials; ++i) {
            const QString index = pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-combine-sink"),
                                               QStringLiteral("sink_name=reference"), QStringLiteral("slaves=a,b")})
                                      .trimmed();
            if (index.isEmpty()) {
                ++misses;
                continue;
            }
            pump(500);
            if (auto offset = measure(pulse, QStringLiteral("reference")))
                offsets.push_back(*offset);
            else
                ++misses;
            pulse.pactl({QStringLiteral("unload-module"), index});
        }
        const QByteArray label = QStringLiteral("module-combine-sink, wanted 0/%1").arg(delay).toUtf8();
        report(label.constData(), delay, offsets, misses);
    }
    return 0;
}
