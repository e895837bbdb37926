// What happens while the server builds a multi-output that the window or a hot key asked for:
// the event loop goes on, and whatever comes in meanwhile ends as if it had come after.
#include "platform/hardware/PulseAudioHardware.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "zones/Zone.h"

#include "DirectTermination.h"
#include "HardwareTestSupport.h"

#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

class ActivationUnderWay : public OnBothServers {};

const QString kAggregate = OutputDevices::aggregateUID;
const QString kBefore = QStringLiteral("desk");

QList<PulseFixture::Device> devices()
{
    return {nullDevice("desk", "Schreibtisch", "usb"), nullDevice("living", "Wohnzimmer"),
            nullDevice("kitchen", "Küche"), nullDevice("bath", "Bad")};
}

const QStringList kScript{QStringLiteral("set-default-sink desk")};

// Modules that exist only for a multi-output: its null sink and the loopbacks from its monitor.
int multiOutputModules(const PulseFixture &pulse)
{
    int count = 0;
    for (const auto &m : pulse.modules())
        count += m.arguments.contains(kAggregate);
    return count;
}

QStringList loopbackSinks(const PulseFixture &pulse)
{
    QStringList sinks;
    for (const auto &m : pulse.modules())
        if (m.name == QLatin1String("module-loopback"))
            for (const QString &argument : m.arguments.split(QLatin1Char(' ')))
                if (argument.startsWith(QLatin1String("sink=")))
                    sinks << argument.mid(5);
    sinks.sort();
    return sinks;
}

// Once the output is built, and what switching off began is done on the server.
bool settled(MultiOutputController &controller)
{
    if (!waitFor([&] { return !controller.isActivating(); }, 5000))
        return false;
    controller.finishActivation();
    return true;
}

// Keeps a process stopped most of the time, as a loaded machine leaves it little of the CPU.
class Slowed {
public:
    explicit Slowed(qint64 pid)
        : m_pid(pid_t(pid)),
          m_thread([this] {
              while (!m_stop) {
                  ::kill(m_pid, SIGSTOP);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  ::kill(m_pid, SIGCONT);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~Slowed()
    {
        m_stop = true;
        m_thread.join();
        ::kill(m_pid, SIGCONT);
    }
    Slowed(const Slowed &) = delete;
    Slowed &operator=(const Slowed &) = delete;

private:
    pid_t m_pid;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// What makes a sink the default: PipeWire's session manager, or PulseAudio itself.
qint64 defaultDecider(const PulseFixture &pulse)
{
    const QByteArray wanted = pulse.soundServer() == SoundServer::PipeWire ? "wireplumber" : "pulseaudio";
    for (qint64 pid : pulse.processIds()) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == wanted)
            return pid;
    }
    return 0;
}

} // namespace

TEST_P(ActivationUnderWay, RequestsMadeMeanwhileEndAsIfMadeAfter)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    const Zone upstairs(QStringLiteral("Oben"), {QStringLiteral("living"), QStringLiteral("kitchen")});
    const Zone bath(QStringLiteral("Bad"), {QStringLiteral("bath")});

    // Another zone asked for while the first is built: the first is switched off, the second on,
    // in one stretch of building for the window.
    int activatingTold = 0;
    QObject::connect(&controller, &MultiOutputController::isActivatingChanged, [&] { ++activatingTold; });
    controller.beginActivateZone(upstairs);
    EXPECT_TRUE(controller.isActivating());
    EXPECT_FALSE(controller.isActive());
    EXPECT_FALSE(controller.canActivate());
    controller.beginActivateZone(bath);
    controller.beginActivate(); // the output is on by then: nothing more
    ASSERT_TRUE(settled(controller));
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(controller.activeZoneID(), bath.id);
    EXPECT_EQ(pulse.defaultSink(), kAggregate);
    EXPECT_EQ(loopbackSinks(pulse), QStringList{QStringLiteral("bath")});
    EXPECT_EQ(controller.statusMessage(), QStringLiteral("Aktiv – Ton spielt auf 1 Geräten."));
    EXPECT_EQ(activatingTold, 2);

    // The same zone's hot key pressed twice in quick succession: off, on, off.
    controller.beginActivateZone(bath);
    EXPECT_FALSE(controller.isActive());
    controller.beginActivateZone(bath);
    controller.beginActivateZone(bath);
    ASSERT_TRUE(settled(controller));
    EXPECT_FALSE(controller.isActive());
    EXPECT_EQ(controller.activeZoneID(), std::nullopt);
    EXPECT_EQ(pulse.defaultSink(), kBefore);
    EXPECT_EQ(multiOutputModules(pulse), 0);
}

TEST_P(ActivationUnderWay, SwitchingOffOrQuittingMeanwhileLeavesNothingBehind)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    const Zone upstairs(QStringLiteral("Oben"), {QStringLiteral("living"), QStringLiteral("kitchen")});

    // Switched off at once; a request after that still counts.
    controller.beginActivateZone(upstairs);
    ASSERT_TRUE(controller.isActivating());
    controller.deactivate();
    controller.finishActivation();
    EXPECT_FALSE(controller.isActive());
    ASSERT_TRUE(settled(controller));
    EXPECT_FALSE(controller.isActive());
    EXPECT_EQ(controller.activeZoneID(), std::nullopt);
    EXPECT_EQ(controller.statusMessage(), std::nullopt);
    EXPECT_EQ(pulse.defaultSink(), kBefore);
    EXPECT_EQ(multiOutputModules(pulse), 0);

    controller.beginActivateZone(upstairs);
    controller.deactivate();
    controller.beginActivateZone(upstairs);
    ASSERT_TRUE(settled(controller));
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(controller.activeZoneID(), upstairs.id);
    EXPECT_EQ(pulse.defaultSink(), kAggregate);
    controller.deactivate();

    // Quitting waits for the device under way and removes it, before the process ends.
    controller.beginActivateZone(upstairs);
    ASSERT_TRUE(controller.isActivating());
    termination.fire();
    EXPECT_FALSE(controller.isActivating());
    EXPECT_FALSE(controller.isActive());
    EXPECT_EQ(pulse.defaultSink(), kBefore);
    EXPECT_EQ(multiOutputModules(pulse), 0);
}

TEST_P(ActivationUnderWay, ServerGoneMeanwhileFailsAsBeforeWithoutHoldingTheWindowUp)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    controller.setSelected(idsOf(controller, {QStringLiteral("living"), QStringLiteral("kitchen")}));

    // The server stops answering; the event loop keeps running while the request waits.
    pulse.freeze();
    controller.beginActivate();
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(5);
    waitFor([] { return false; }, 200);
    EXPECT_TRUE(controller.isActivating());
    EXPECT_GE(ticks, 10);

    pulse.kill();
    ASSERT_TRUE(settled(controller));
    EXPECT_FALSE(controller.isActive());
    EXPECT_TRUE(controller.statusIsProblem());
    EXPECT_EQ(controller.statusMessage(), QStringLiteral("Multi-Output-Gerät konnte nicht erstellt werden."));
    // The list, which emptied while the output was being built, is read once it is done.
    EXPECT_TRUE(waitFor([&] { return controller.devices().isEmpty() && !controller.serverReachable(); }));

    // A server that comes back holds nothing of it, and the output can be switched on again.
    ASSERT_TRUE(pulse.restart());
    ASSERT_TRUE(waitFor([&] { return hw.isConnected() && controller.devices().size() == 4; }, 8000));
    EXPECT_EQ(multiOutputModules(pulse), 0);
    controller.setSelected(idsOf(controller, {QStringLiteral("living"), QStringLiteral("kitchen")}));
    controller.activate();
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(pulse.defaultSink(), kAggregate);
    controller.deactivate();
    controller.finishActivation();
    EXPECT_EQ(pulse.defaultSink(), kBefore);
    EXPECT_EQ(multiOutputModules(pulse), 0);
}

TEST_P(ActivationUnderWay, ZonesSwitchedInQuickSuccessionOnABusyMachineEndOnTheOutputAskedFor)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    const Zone upstairs(QStringLiteral("Oben"), {QStringLiteral("living"), QStringLiteral("kitchen")});
    const Zone bath(QStringLiteral("Bad"), {QStringLiteral("bath")});
    const qint64 decider = defaultDecider(pulse);
    ASSERT_NE(decider, 0);

    {
        // Each switch's default is taken before the next step, which a late pass of the server's
        // would otherwise undo: the old output put back over the new one, or the new one read
        // as not yet there.
        const Slowed slowed(decider);
        for (int round = 0; round < 3; ++round) {
            controller.beginActivateZone(upstairs);
            controller.beginActivateZone(bath);
            ASSERT_TRUE(settled(controller));
            EXPECT_TRUE(controller.isActive());
            EXPECT_EQ(pulse.defaultSink().toStdString(), kAggregate.toStdString()) << "round " << round;
            controller.beginActivateZone(bath);
            ASSERT_TRUE(settled(controller));
            EXPECT_EQ(pulse.defaultSink().toStdString(), kBefore.toStdString()) << "round " << round;
        }
    }

    // Another output picked by the user while the multi-output runs is left as picked.
    controller.activateZone(upstairs);
    ASSERT_TRUE(controller.isActive());
    pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("bath")});
    EXPECT_TRUE(waitFor([&] { return pulse.defaultSink() == QLatin1String("bath"); }));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(pulse.defaultSink().toStdString(), "bath");
    EXPECT_TRUE(controller.isActive());
}

INSTANTIATE_TEST_SUITE_P(Servers, ActivationUnderWay, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
