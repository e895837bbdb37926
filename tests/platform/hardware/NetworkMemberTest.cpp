#include "platform/hardware/PulseAudioHardware.h"

#include "audio/DeviceMemory.h"
#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "zones/Zone.h"

#include "DirectTermination.h"
#include "HardwareTestSupport.h"
#include "MemoryPreferences.h"
#include "RemoteServer.h"

#include <QSysInfo>

#include <gtest/gtest.h>

#include <optional>

// A speaker on another machine, reached through a tunnel sink of the local server to a second
// server on this machine (loopback TCP), of the same kind as the local one.
namespace {

class NetworkMember : public OnBothServers {};

const QString tunnel = QStringLiteral("tunnel.wohnzimmer.fern");
const QString desk = QStringLiteral("desk");

std::optional<AudioOutputDevice> listed(const MultiOutputController &controller, const QString &uid)
{
    for (const auto &d : controller.devices())
        if (d.uid == uid)
            return d;
    return std::nullopt;
}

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

// "Latency: 75000 usec, configured 100000 usec": the larger, in ms.
double reportedLatencyMs(const PulseFixture &pulse, const QString &sink)
{
    const QStringList words = pulse.sinkField(sink, QStringLiteral("Latency")).split(QLatin1Char(' '));
    return std::max(words.value(0).toDouble(), words.value(3).toDouble()) / 1000.0;
}

bool loadTunnel(const PulseFixture &local, const RemoteServer &remote)
{
    int code = -1;
    local.pactl(remote.tunnelArguments(QStringLiteral("fern"), tunnel), &code);
    return code == 0;
}

struct Rig {
    RemoteServer remote;
    PulseFixture local;
    explicit Rig(SoundServer server)
        : remote(server, {nullDevice("fern", "Fern Lautsprecher", "usb")}),
          local(server, {nullDevice("desk", "Schreibtisch", "usb")}, {QStringLiteral("set-default-sink desk")})
    {
    }
    ::testing::AssertionResult up()
    {
        if (!remote.ok())
            return ::testing::AssertionFailure() << "remote: " << remote.error().toStdString();
        if (!local.ok())
            return ::testing::AssertionFailure() << "local: " << local.error().toStdString();
        if (!loadTunnel(local, remote))
            return ::testing::AssertionFailure() << "no tunnel: " << local.log().right(2000).toStdString();
        return ::testing::AssertionSuccess();
    }
};

} // namespace

TEST_P(NetworkMember, ATunnelIsANetworkDeviceNamedAfterTheRemoteSpeakerAndItsHost)
{
    Rig rig(GetParam());
    ASSERT_TRUE(rig.up());
    PulseAudioHardware hw(OutputDevices::aggregateUID, rig.local.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    // PulseAudio's tunnel learns the remote's description and host name once it is connected,
    // after the sink was listed; PipeWire's knows the sink and the address it was given.
    const QString expected = GetParam() == SoundServer::PulseAudio
        ? QStringLiteral("Fern Lautsprecher · ") + QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0)
        : QStringLiteral("fern · 127.0.0.1");
    EXPECT_TRUE(waitFor([&] { return listed(controller, tunnel) && listed(controller, tunnel)->name == expected; }))
        << "listed as " << (listed(controller, tunnel) ? listed(controller, tunnel)->name.toStdString() : "nothing")
        << ", the server says " << rig.local.sinkField(tunnel, QStringLiteral("Description")).toStdString();
    ASSERT_TRUE(listed(controller, tunnel));
    const AudioOutputDevice device = *listed(controller, tunnel);
    EXPECT_EQ(device.transport, Transport::network);
    EXPECT_EQ(listed(controller, desk)->transport, Transport::usb);
    EXPECT_EQ(controller.delaysMs().value(device.id), 0.0) << "no kind's default delay";
}

TEST_P(NetworkMember, AZoneWithANetworkMemberHoldsTheOthersBehindItsReportedLatency)
{
    Rig rig(GetParam());
    ASSERT_TRUE(rig.up());
    MemoryPreferences preferences;
    auto memory = std::make_shared<DeviceMemory>(preferences);
    // What the server does not know of the remote device, remembered from an earlier run.
    memory->rememberDelayMs(tunnel, 40);
    PulseAudioHardware hw(OutputDevices::aggregateUID, rig.local.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination, memory);
    ASSERT_TRUE(waitFor([&] { return listed(controller, tunnel).has_value(); }));
    EXPECT_EQ(controller.delaysMs().value(listed(controller, tunnel)->id), 40.0);

    const double reported = reportedLatencyMs(rig.local, tunnel);
    const double reportedAtLeast = GetParam() == SoundServer::PulseAudio ? 50.0 : 0.0;
    EXPECT_GE(reported, reportedAtLeast) << "PulseAudio's tunnel reports its latency";
    controller.activateZone(Zone(QStringLiteral("Wohnung"), {desk, tunnel}));
    ASSERT_TRUE(controller.isActive());
    EXPECT_EQ(rig.local.defaultSink(), OutputDevices::aggregateUID);
    const int deskLatency = loopbackLatencyTo(rig.local, desk);
    const int tunnelLatency = loopbackLatencyTo(rig.local, tunnel);
    // The base covers the tunnel's own latency, or its target could not be reached; the desk is
    // held back by the remote device's 40 ms on top. The reported latency drifts while the tunnel
    // runs, so the base is held against the least it may be, not against one reading of it.
    EXPECT_GE(tunnelLatency, int(reportedAtLeast) + 20) << "reported " << reported << " ms";
    // PipeWire's tunnel, loaded with its default 200 ms, reports none and plays 166 ms late.
    const int unseen = GetParam() == SoundServer::PipeWire ? 166 : 0;
    EXPECT_EQ(deskLatency - tunnelLatency, 40 + unseen)
        << "desk " << deskLatency << " ms, tunnel " << tunnelLatency << " ms";
    controller.deactivate();
    controller.finishActivation();
    EXPECT_EQ(rig.local.defaultSink(), desk);
}

// How late the tunnel plays, as far as the local server lets it be known: PulseAudio's reports
// its latency, and its loopbacks take that into their target; PipeWire's reports none, so the
// others are held back by what it lags with the latency it was loaded with.
TEST_P(NetworkMember, ATunnelMadeWithALatencyIsCompensatedByWhatItsServerKnows)
{
    RemoteServer remote(GetParam(), {nullDevice("fern", "Fern Lautsprecher", "usb")});
    PulseFixture local(GetParam(), {nullDevice("desk", "Schreibtisch", "usb")});
    ASSERT_TRUE(remote.ok()) << remote.error().toStdString();
    ASSERT_TRUE(local.ok()) << local.error().toStdString();
    int code = -1;
    QStringList load = remote.tunnelArguments(QStringLiteral("fern"), tunnel);
    load.back() += QStringLiteral(" latency_msec=150");
    local.pactl(load, &code);
    ASSERT_EQ(code, 0) << local.log().right(2000).toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, local.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    ASSERT_TRUE(waitFor([&] { return listed(controller, tunnel).has_value(); }));
    if (GetParam() == SoundServer::PulseAudio) {
        ASSERT_TRUE(waitFor([&] { return reportedLatencyMs(local, tunnel) >= 100; }))
            << local.sinkField(tunnel, QStringLiteral("Latency")).toStdString();
    }
    const double reported = reportedLatencyMs(local, tunnel);

    controller.setSelected(idsOf(controller, {desk, tunnel}));
    controller.activate();
    ASSERT_TRUE(controller.isActive());
    const int deskLatency = loopbackLatencyTo(local, desk);
    const int tunnelLatency = loopbackLatencyTo(local, tunnel);
    if (GetParam() == SoundServer::PulseAudio) {
        // What it reports moves around the latency it was asked for, above it at times; its
        // loopback starts with those 150 ms queued on top.
        EXPECT_GE(tunnelLatency, 150 + 150 + 20) << "reported " << reported << " ms";
        EXPECT_EQ(deskLatency, tunnelLatency);
    } else {
        EXPECT_EQ(reported, 0.0);
        EXPECT_EQ(tunnelLatency, 30);
        EXPECT_EQ(deskLatency - tunnelLatency, 150 - 34);
    }
    controller.deactivate();
}

TEST_P(NetworkMember, ItsServerGoingAwayDropsTheMemberAndItsReturnBringsItBack)
{
    Rig rig(GetParam());
    ASSERT_TRUE(rig.up());
    PulseAudioHardware hw(OutputDevices::aggregateUID, rig.local.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    ASSERT_TRUE(waitFor([&] { return listed(controller, tunnel).has_value(); }));
    controller.setSelected(idsOf(controller, {desk, tunnel}));
    controller.activate();
    ASSERT_TRUE(controller.isActive());
    ASSERT_GT(loopbackLatencyTo(rig.local, tunnel), 0);

    // The tunnel unloads itself when its server dies; the local member plays on.
    rig.remote.kill();
    ASSERT_TRUE(waitFor([&] { return !listed(controller, tunnel); }, 8000));
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(controller.selected(), idsOf(controller, {desk}));
    EXPECT_EQ(rig.local.defaultSink(), OutputDevices::aggregateUID);
    EXPECT_GT(loopbackLatencyTo(rig.local, desk), 0);

    // The server comes back and the tunnel is made again under its name: the speaker rejoins
    // the running output.
    ASSERT_TRUE(rig.remote.restart()) << rig.remote.error().toStdString();
    ASSERT_TRUE(loadTunnel(rig.local, rig.remote));
    ASSERT_TRUE(waitFor([&] { return controller.selected().size() == 2; }, 5000));
    EXPECT_TRUE(controller.isActive());
    EXPECT_TRUE(waitFor([&] { return loopbackLatencyTo(rig.local, tunnel) > 0; }));
    EXPECT_GT(loopbackLatencyTo(rig.local, desk), 0);
    EXPECT_TRUE(waitFor([&] { return rig.local.defaultSink() == OutputDevices::aggregateUID; }));

    // A network member the user unticks while it plays stays out.
    const auto back = *idsOf(controller, {tunnel}).begin();
    controller.setDeviceSelected(back, false);
    controller.refresh();
    waitFor([] { return false; }, 200);
    EXPECT_EQ(controller.selected(), idsOf(controller, {desk}));

    controller.deactivate();
    controller.finishActivation();
    EXPECT_EQ(rig.local.defaultSink(), desk);
}

INSTANTIATE_TEST_SUITE_P(Servers, NetworkMember, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
