// What the server can do to an active or activating multi-output: stop answering, restart,
// outlive the client that built it. Nothing may be left behind that nobody owns, and the
// output the user had must come back.
#include "platform/hardware/PulseAudioHardware.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"

#include "DirectTermination.h"
#include "HardwareTestSupport.h"
#include "RemoteServer.h"

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

class ServerFaults : public OnBothServers {};

const QString kAggregate = OutputDevices::aggregateUID;

QList<PulseFixture::Device> devices()
{
    return {nullDevice("desk", "Schreibtisch", "usb"), nullDevice("living", "Wohnzimmer"),
            nullDevice("kitchen", "Küche"), nullDevice("bath", "Bad")};
}

// Not the first sink, which is what a server falls back to when its default goes.
const QString kBefore = QStringLiteral("bath");
const QStringList kScript{QStringLiteral("set-default-sink bath")};

// Modules that exist only for a multi-output: its null sink and the loopbacks from its monitor.
int multiOutputModules(const PulseFixture &pulse)
{
    int count = 0;
    for (const auto &m : pulse.modules())
        count += m.arguments.contains(kAggregate);
    return count;
}

// Runs the probe client against the fixture's server.
class Probe {
public:
    Probe(const PulseFixture &pulse, const QStringList &members)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(ACTIVE_PROBE), QStringList{pulse.server()} + members);
    }
    ~Probe()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    // Waits for a line that starts with `prefix`; the whole line, or empty.
    QString expect(const QString &prefix, int timeoutMs = 8000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            while (m_process.canReadLine()) {
                QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(prefix))
                    return line;
            }
            if (m_process.state() == QProcess::NotRunning && !m_process.canReadLine())
                return {};
            m_process.waitForReadyRead(50);
        }
        return {};
    }
    void send(const char *line)
    {
        m_process.write(line);
        m_process.waitForBytesWritten(1000);
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    bool finished(int timeoutMs) { return m_process.waitForFinished(timeoutMs); }

private:
    QProcess m_process;
};

// A server that takes `delayMs` over every hand-shake: each connection to it is held that long
// before its bytes go through, both ways, to the real server's TCP port.
class SlowHandshake {
public:
    SlowHandshake(quint16 upstream, int delayMs)
    {
        m_listener.listen(QHostAddress::LocalHost);
        QObject::connect(&m_listener, &QTcpServer::newConnection, [this, upstream, delayMs] {
            while (QTcpSocket *client = m_listener.nextPendingConnection()) {
                auto *server = new QTcpSocket(client);
                QTimer::singleShot(delayMs, client, [client, server, upstream] {
                    QObject::connect(server, &QTcpSocket::connected, client, [client, server] {
                        server->write(client->readAll());
                        QObject::connect(client, &QTcpSocket::readyRead, server,
                                         [client, server] { server->write(client->readAll()); });
                    });
                    QObject::connect(server, &QTcpSocket::readyRead, client,
                                     [client, server] { client->write(server->readAll()); });
                    QObject::connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                    server->connectToHost(QHostAddress::LocalHost, upstream);
                });
                QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            }
        });
    }
    bool ok() const { return m_listener.isListening(); }
    QString address() const { return QStringLiteral("tcp:127.0.0.1:%1").arg(m_listener.serverPort()); }

private:
    QTcpServer m_listener;
};

} // namespace

// Were every try given up at the first bound, a server this slow would never be connected.
TEST_P(ServerFaults, AServerSlowerThanTheFirstBoundAtEveryHandShakeIsConnectedAllTheSame)
{
    RemoteServer remote(GetParam(), devices());
    ASSERT_TRUE(remote.ok()) << remote.error().toStdString();
    SlowHandshake slow(remote.port(), 4000);
    ASSERT_TRUE(slow.ok());
    PulseAudioHardware hw(kAggregate, PulseAudioHardware::FirstListing::inBackground, slow.address());
    EXPECT_TRUE(waitFor([&] { return hw.isConnected() && OutputDevices::outputDevices(hw).size() == 4; }, 15000));
}

TEST_P(ServerFaults, ServerStoppedDuringActivationKeepsNothingOnceItAnswers)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    controller.setSelected(idsOf(controller, {QStringLiteral("living"), QStringLiteral("kitchen")}));

    pulse.freeze();
    controller.activate();
    EXPECT_FALSE(controller.isActive());
    // The server now carries out what it was sent while stopped; what that built is removed.
    pulse.thaw();
    EXPECT_TRUE(waitFor([&] { return multiOutputModules(pulse) == 0 && hw.isConnected(); }, 8000))
        << multiOutputModules(pulse) << " modules left";
    EXPECT_EQ(pulse.defaultSink(), kBefore);

    // And the output works again.
    ASSERT_TRUE(waitFor(
        [&] {
            controller.activate();
            return controller.isActive();
        },
        8000));
    EXPECT_EQ(pulse.defaultSink(), kAggregate);
    controller.deactivate();
    controller.finishActivation();
    EXPECT_EQ(pulse.defaultSink(), kBefore);
    EXPECT_EQ(multiOutputModules(pulse), 0);
}

TEST_P(ServerFaults, QuitWhileTheServerIsStoppedEndsInTimeAndTheNextStartCleansUp)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    Probe probe(pulse, {QStringLiteral("living"), QStringLiteral("kitchen")});
    ASSERT_FALSE(probe.expect(QStringLiteral("ready")).isEmpty());

    pulse.freeze();
    probe.send("activate\n");
    EXPECT_EQ(probe.expect(QStringLiteral("active="), 10000), QStringLiteral("active=0"));
    probe.signal(SIGTERM);
    // Bounded, not a speed target: a process that hangs on a silent server never ends.
    EXPECT_TRUE(probe.finished(4 * int(PulseAudioHardware::roundTripTimeout.count()) + 2000));
    pulse.thaw();

    // Whatever the server carried out after the client had gone, the next start removes.
    ASSERT_TRUE(waitFor([&] { return !pulse.pactl({QStringLiteral("info")}).isEmpty(); }, 5000));
    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    EXPECT_EQ(multiOutputModules(pulse), 0);
    EXPECT_EQ(pulse.defaultSink(), kBefore);
}

TEST_P(ServerFaults, ClientKilledWhileActiveThenTheNextStartPutsTheOutputBack)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    {
        Probe probe(pulse, {QStringLiteral("living"), QStringLiteral("kitchen")});
        ASSERT_FALSE(probe.expect(QStringLiteral("ready")).isEmpty());
        probe.send("activate\n");
        ASSERT_EQ(probe.expect(QStringLiteral("active=")), QStringLiteral("active=1"));
        ASSERT_EQ(pulse.defaultSink(), kAggregate);
        probe.signal(SIGKILL);
        ASSERT_TRUE(probe.finished(3000));
    }
    // The server keeps what the dead client built, still as the default output.
    EXPECT_GT(multiOutputModules(pulse), 0);

    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    EXPECT_EQ(multiOutputModules(pulse), 0);
    EXPECT_EQ(pulse.defaultSink(), kBefore);
    // A session manager that still took the dead device for the user's choice would make the
    // next sink of that name the default by itself.
    pulse.pactl(
        {QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + kAggregate});
    EXPECT_FALSE(waitFor([&] { return pulse.defaultSink() == kAggregate; }, 1500));
}

TEST_P(ServerFaults, ServerRestartWhileActiveBuildsTheSameOutputAgain)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    const QStringList members{QStringLiteral("living"), QStringLiteral("kitchen")};
    controller.setSelected(idsOf(controller, members));
    controller.activate();
    ASSERT_TRUE(controller.isActive());

    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    // Back with the members: the same selection plays again as the default output.
    EXPECT_TRUE(waitFor([&] { return pulse.defaultSink() == kAggregate; }, 10000)) << pulse.defaultSink().toStdString();
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(controller.selected(), idsOf(controller, members));
    EXPECT_EQ(multiOutputModules(pulse), 3);

    controller.deactivate();
    controller.finishActivation();
    EXPECT_EQ(pulse.defaultSink(), kBefore);
    EXPECT_EQ(multiOutputModules(pulse), 0);
}

TEST_P(ServerFaults, ServerBackWithoutTheMembersShowsInactive)
{
    PulseFixture pulse = fixture(devices(), kScript);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(kAggregate, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    controller.setSelected(idsOf(controller, {QStringLiteral("living")}));
    controller.activate();
    ASSERT_TRUE(controller.isActive());

    ASSERT_TRUE(pulse.restart({nullDevice("desk", "Schreibtisch", "usb"), nullDevice("bath", "Bad")}, kScript))
        << pulse.error().toStdString();
    EXPECT_TRUE(waitFor([&] { return !controller.isActive(); }, 20000));
    EXPECT_TRUE(controller.statusMessage().has_value());
    EXPECT_EQ(pulse.defaultSink(), kBefore);
    EXPECT_EQ(multiOutputModules(pulse), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerFaults, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
