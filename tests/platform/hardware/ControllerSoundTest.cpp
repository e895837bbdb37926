// What the members of the multi-output really play, recorded from their monitors.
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

hal::AudioObjectID idOf(const MultiOutputController &controller, const QString &uid)
{
    for (const auto &d : controller.devices())
        if (d.uid == uid)
            return d.id;
    return 0;
}

} // namespace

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
    offsets.reserve(std::size_t(chirps));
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
