#include "platform/hardware/PulseAudioHardware.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"

#include "DirectTermination.h"
#include "HardwareTestSupport.h"
#include "StreamProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

class ControllerOnServer : public OnBothServers {};

// Three quiet, muted members and the desk speaker as the output the user had before.
QStringList quietMembers()
{
    return {QStringLiteral("living"), QStringLiteral("kitchen"), QStringLiteral("bath")};
}

QStringList quietScript()
{
    QStringList lines{QStringLiteral("set-default-sink desk")};
    for (const QString &sink : quietMembers()) {
        lines << QStringLiteral("set-sink-volume %1 1966").arg(sink); // 3 %
        lines << QStringLiteral("set-sink-mute %1 1").arg(sink);
    }
    return lines;
}

hal::AudioObjectID idOf(const MultiOutputController &controller, const QString &uid)
{
    for (const auto &d : controller.devices())
        if (d.uid == uid)
            return d.id;
    return 0;
}

int modulesNamedLoopback(const PulseFixture &pulse)
{
    int count = 0;
    for (const auto &m : pulse.modules())
        count += m.name == QLatin1String("module-loopback");
    return count;
}

} // namespace

TEST_P(ControllerOnServer, ActivationBuildsTheOutputAndDeactivationRestoresEverything)
{
    PulseFixture pulse =
        fixture({nullDevice("desk", "Schreibtisch", "usb"), nullDevice("living", "Wohnzimmer", "bluetooth"),
                 nullDevice("kitchen", "Küche", "usb"), nullDevice("bath", "Bad", "pci", "internal")},
                quietScript());
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    const int modulesBefore = int(pulse.modules().size());
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    ASSERT_EQ(controller.devices().size(), 4);

    controller.setSelected(idsOf(controller, quietMembers()));
    controller.activate();
    ASSERT_TRUE(controller.isActive());
    EXPECT_EQ(pulse.defaultSink(), OutputDevices::aggregateUID);
    EXPECT_EQ(pulse.sinkField(OutputDevices::aggregateUID, QStringLiteral("Description")),
              QStringLiteral("Orvalune Multi-Output"));
    for (const QString &sink : quietMembers()) {
        SCOPED_TRACE(sink.toStdString());
        // On PipeWire a member is unmuted once its loopback has started cleanly.
        EXPECT_TRUE(waitFor([&] { return pulse.sinkField(sink, QStringLiteral("Mute")) == QLatin1String("no"); }));
        EXPECT_TRUE(pulse.sinkField(sink, QStringLiteral("Volume")).contains(QStringLiteral("/  70% /")));
    }
    // The device list the controller refreshes to never shows the aggregate.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(controller.devices().size(), 4);

    controller.deactivate();
    EXPECT_FALSE(controller.isActive());
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("desk"));
    EXPECT_EQ(int(pulse.modules().size()), modulesBefore);

    // Quitting while active leaves nothing behind either.
    controller.activate();
    ASSERT_TRUE(controller.isActive());
    termination.fire();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("desk"));
    EXPECT_EQ(int(pulse.modules().size()), modulesBefore);
}

TEST_P(ControllerOnServer, MemberVanishingWhileActiveKeepsTheOutputAndCleansUp)
{
    PulseFixture pulse = fixture({nullDevice("desk", "Schreibtisch"), nullDevice("a", "A"), nullDevice("b", "B")},
                                 {QStringLiteral("set-default-sink desk")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    controller.setSelected(idsOf(controller, {QStringLiteral("a"), QStringLiteral("b")}));
    controller.activate();
    ASSERT_TRUE(controller.isActive());

    // The device is unplugged: its sink goes, and the server drops the loopback feeding it.
    int sinkModule = -1;
    for (const auto &m : pulse.modules())
        if (m.name == QLatin1String("module-null-sink") && m.arguments.startsWith(QLatin1String("sink_name=b ")))
            sinkModule = m.index;
    ASSERT_GE(sinkModule, 0);
    pulse.pactl({QStringLiteral("unload-module"), QString::number(sinkModule)});
    ASSERT_TRUE(waitFor([&] { return controller.devices().size() == 2; }));
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(controller.selected().size(), 1);
    EXPECT_EQ(pulse.defaultSink(), OutputDevices::aggregateUID);

    controller.rebuildAggregate();
    EXPECT_EQ(pulse.defaultSink(), OutputDevices::aggregateUID) << pulse.log().right(4000).toStdString();
    ASSERT_EQ(modulesNamedLoopback(pulse), 1);

    controller.deactivate();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("desk"));
    EXPECT_EQ(modulesNamedLoopback(pulse), 0);
    EXPECT_TRUE(pulse.sinkField(OutputDevices::aggregateUID, QStringLiteral("Description")).isEmpty());
}

TEST_P(ControllerOnServer, ToneThroughTheOutputReachesEveryMember)
{
    PulseFixture pulse =
        fixture({nullDevice("desk", "Schreibtisch", "usb"), nullDevice("living", "Wohnzimmer", "bluetooth"),
                 nullDevice("kitchen", "Küche", "usb"), nullDevice("bath", "Bad", "pci", "internal")},
                quietScript());
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    controller.setSelected(idsOf(controller, quietMembers()));
    controller.activate();
    ASSERT_TRUE(controller.isActive());
    // The loopbacks settle within half a second of loading.
    waitFor([] { return false; }, 600);

    StreamProbe probe(pulse.server());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.record(quietMembers() << QStringLiteral("desk")));
    constexpr float amplitude = 0.5f;
    ASSERT_TRUE(probe.play(OutputDevices::aggregateUID, StreamProbe::sine(440, 1.2, amplitude)));
    waitFor([] { return false; }, 1300);
    const auto recordings = probe.finish();
    controller.deactivate();

    // The members play at 70 %, which the server applies on its cubic scale. The probe records
    // each stereo monitor in mono: PulseAudio averages the two channels, PipeWire adds them at
    // -3 dB each, which is √2 louder.
    const double downmix = GetParam() == SoundServer::PipeWire ? std::sqrt(2.0) : 1.0;
    const double expectedRms = downmix * amplitude * std::pow(0.7, 3) / std::sqrt(2.0);
    ASSERT_EQ(recordings.size(), 4u);
    for (const auto &r : recordings) {
        SCOPED_TRACE(r.sink.toStdString());
        if (r.sink == QLatin1String("desk")) {
            EXPECT_LT(StreamProbe::rms(r.samples, 0.0, 1.3), 1e-4); // the old default stays silent
            continue;
        }
        // The middle of the tone, clear of the loopback's start-up.
        EXPECT_NEAR(StreamProbe::frequency(r.samples, 0.5, 1.0), 440.0, 2.0);
        EXPECT_NEAR(StreamProbe::level(r.samples, 0.5, 1.0), expectedRms, expectedRms * 0.1);
    }
}

TEST_P(ControllerOnServer, DelayedMemberPlaysTheChirpLater)
{
    PulseFixture pulse = fixture({nullDevice("wired", "Kabel", "usb"), nullDevice("bt", "Funk", "bluetooth")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    const QStringList members{QStringLiteral("wired"), QStringLiteral("bt")};
    controller.setSelected(idsOf(controller, members));
    controller.setDelayMs(idOf(controller, QStringLiteral("wired")), 0);
    controller.setDelayMs(idOf(controller, QStringLiteral("bt")), 180);
    controller.activate();
    ASSERT_TRUE(controller.isActive());
    // The loopbacks settle within half a second of loading.
    waitFor([] { return false; }, 600);

    StreamProbe probe(pulse.server());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.record(members));
    // Three chirps: the median offset stands even if a busy machine disturbs one of them.
    constexpr int chirps = 3;
    constexpr double spacing = 0.25;
    const auto chirp = StreamProbe::chirp(0.03, 0.8f);
    std::vector<float> signal = StreamProbe::silence(0.1);
    for (int i = 0; i < chirps; ++i) {
        signal.insert(signal.end(), chirp.begin(), chirp.end());
        const auto gap = StreamProbe::silence(spacing - 0.03);
        signal.insert(signal.end(), gap.begin(), gap.end());
    }
    ASSERT_TRUE(probe.play(OutputDevices::aggregateUID, signal));
    waitFor([] { return false; }, 1400);
    const auto recordings = probe.finish();
    controller.deactivate();

    ASSERT_EQ(recordings.size(), 2u);
    const auto wired = StreamProbe::timesOf(recordings[0], chirp, chirps, spacing);
    const auto bt = StreamProbe::timesOf(recordings[1], chirp, chirps, spacing);
    ASSERT_EQ(wired.size(), std::size_t(chirps));
    ASSERT_EQ(bt.size(), std::size_t(chirps));
    std::vector<double> offsets;
    for (int i = 0; i < chirps; ++i)
        offsets.push_back((wired[std::size_t(i)] - bt[std::size_t(i)]) / 1000.0);
    std::sort(offsets.begin(), offsets.end());
    // Bluetooth lags by 180 ms outside the server, so the wired speaker is held back by as much.
    // PipeWire realises a loopback's latency only to within a few milliseconds, and more so for a
    // null sink made just before its loopbacks: 182–187 ms measured here, against 180 ± 0.1 ms on
    // PulseAudio.
    const double tolerance = GetParam() == SoundServer::PipeWire ? 8.0 : 2.0;
    EXPECT_NEAR(offsets[1], 180.0, tolerance);
}

TEST_P(ControllerOnServer, MembersStaySilentWhileTheirLoopbacksStart)
{
    // PipeWire 0.3.65's loopback starts by playing whatever its delay buffer held: old audio
    // or values far beyond full scale, in about a third of the loads here. Nothing plays into
    // the multi-output, so every member must stay exactly silent.
    PulseFixture pulse = fixture({nullDevice("wired", "Kabel", "usb"), nullDevice("bt", "Funk", "bluetooth")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    const QStringList members{QStringLiteral("wired"), QStringLiteral("bt")};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        StreamProbe probe(pulse.server());
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(probe.record(members));
        controller.setSelected(idsOf(controller, members));
        controller.setDelayMs(idOf(controller, QStringLiteral("wired")), 500);
        controller.activate();
        ASSERT_TRUE(controller.isActive());
        waitFor([] { return false; }, 1200);
        for (const auto &recording : probe.finish()) {
            SCOPED_TRACE(recording.sink.toStdString());
            const float loudest = std::accumulate(recording.samples.begin(), recording.samples.end(), 0.0f,
                                                  [](float a, float b) { return std::max(a, std::abs(b)); });
            EXPECT_EQ(loudest, 0.0f);
            EXPECT_EQ(pulse.sinkField(recording.sink, QStringLiteral("Mute")), QStringLiteral("no"));
        }
        controller.deactivate();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ControllerOnServer, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
