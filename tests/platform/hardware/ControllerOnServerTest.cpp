#include "platform/hardware/PulseAudioHardware.h"

#include "audio/DeviceMemory.h"
#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"

#include "DirectTermination.h"
#include "HardwareTestSupport.h"
#include "MemoryPreferences.h"

#include <gtest/gtest.h>

namespace {

class ControllerOnServer : public OnBothServers {};

// The latency_msec of the loopback that feeds the sink; -1 when there is none.
int loopbackLatencyTo(const PulseFixture &pulse, const QString &sink)
{
    for (const auto &m : pulse.modules()) {
        if (m.name != QLatin1String("module-loopback"))
            continue;
        const QStringList arguments = m.arguments.split(QLatin1Char(' '));
        if (!arguments.contains(QStringLiteral("sink=") + sink))
            continue;
        for (const QString &argument : arguments)
            if (argument.startsWith(QLatin1String("latency_msec=")))
                return argument.mid(13).toInt();
    }
    return -1;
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
    controller.finishActivation();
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
    controller.finishActivation();
    // On PipeWire, under load, the default can still read as another output for a moment after
    // the switch was answered: WirePlumber chose one while the old multi-output was gone.
    EXPECT_TRUE(waitFor([&] { return pulse.defaultSink() == OutputDevices::aggregateUID; }))
        << pulse.defaultSink().toStdString() << "\n"
        << pulse.log().right(4000).toStdString();
    ASSERT_EQ(modulesNamedLoopback(pulse), 1);

    controller.deactivate();
    controller.finishActivation();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("desk"));
    EXPECT_EQ(modulesNamedLoopback(pulse), 0);
    EXPECT_TRUE(pulse.sinkField(OutputDevices::aggregateUID, QStringLiteral("Description")).isEmpty());
}

// The delays chosen before the application quit are the ones the next run's output is built with.
TEST_P(ControllerOnServer, DelaysChosenBeforeARestartShapeTheNextRunsOutput)
{
    PulseFixture pulse = fixture({nullDevice("desk", "Schreibtisch"), nullDevice("speaker", "Lautsprecher", "usb"),
                                  nullDevice("box", "Box", "bluetooth")},
                                 {QStringLiteral("set-default-sink desk")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    MemoryPreferences preferences;
    const QStringList members{QStringLiteral("speaker"), QStringLiteral("box")};
    {
        PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
        DirectTermination termination;
        MultiOutputController controller(hw, termination, std::make_shared<DeviceMemory>(preferences));
        ASSERT_EQ(controller.devices().size(), 3);
        const auto speaker = *idsOf(controller, {members[0]}).begin();
        const auto box = *idsOf(controller, {members[1]}).begin();
        controller.setDelayMs(speaker, 100);
        controller.commitDelay(speaker);
        controller.setDelayMs(box, 40);
        controller.commitDelay(box);
    }

    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination, std::make_shared<DeviceMemory>(preferences));
    EXPECT_EQ(controller.delaysMs().value(*idsOf(controller, {members[1]}).begin()), 40.0)
        << "the choice, not the wireless default";
    controller.setSelected(idsOf(controller, members));
    controller.activate();
    ASSERT_TRUE(controller.isActive());
    // The later device plays first: the speaker, 100 ms late, on the common base; the box, 40 ms
    // late, held back by the 60 ms between them. The kinds' defaults would hold the speaker
    // back by 180 ms instead.
    const int speakerLatency = loopbackLatencyTo(pulse, members[0]);
    const int boxLatency = loopbackLatencyTo(pulse, members[1]);
    ASSERT_GT(speakerLatency, 0);
    EXPECT_EQ(boxLatency - speakerLatency, 60) << "speaker " << speakerLatency << " ms, box " << boxLatency << " ms";
    controller.deactivate();
    controller.finishActivation();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("desk"));
}

INSTANTIATE_TEST_SUITE_P(Servers, ControllerOnServer, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
