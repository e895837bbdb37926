// The real program with a speaker on another machine (a second private server on a loopback
// TCP port), reached through its command line: adding by host, listing, what is refused before
// it reaches a server, a remote that refuses, quitting without a tunnel left behind, the next
// start making it again, and removing it.

#include "audio/NetworkAddress.h"

#include "PrivateBus.h"
#include "ProgramEnvironment.h"
#include "ProgramTestSupport.h"
#include "PulseFixture.h"
#include "RemoteServer.h"
#include "XvfbServer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using programtest::device;
using programtest::waitFor;

using Outcome = ProgramOutcome;

// One private session: a local sound server, a remote one with two outputs, a display, a bus and a
// home directory. The constructor only builds the parts; start() has to succeed before the program
// is launched. The program and each command share the server, home and bus.
struct Desktop {
    explicit Desktop(SoundServer server)
        : pulse(server, {device(QStringLiteral("speaker"), QStringLiteral("USB Speaker"), QStringLiteral("usb"))}),
          remote(server,
                 {device(QStringLiteral("stereo"), QStringLiteral("Fern Lautsprecher"), {}),
                  device(QStringLiteral("radio"), QStringLiteral("Küchenradio"), {})})
    {
    }

    PulseFixture pulse;
    RemoteServer remote;
    XvfbServer x;
    PrivateBus bus;
    QTemporaryDir home;
    QString error;
    std::unique_ptr<QProcess> app;

    // Runs before the members are destroyed, so a program left over from a failed assertion is
    // killed while its servers, display and bus still exist. After quitProgram() has succeeded
    // there is nothing to do.
    ~Desktop()
    {
        if (app && app->state() != QProcess::NotRunning) {
            app->kill();
            app->waitForFinished(10000);
        }
    }

    bool start()
    {
        // The first part that failed supplies the reason in `error`. The display is started
        // afterwards and writes its reason there itself.
        for (const auto &[ok, why] : {std::pair{pulse.ok(), pulse.error()}, std::pair{remote.ok(), remote.error()},
                                      std::pair{bus.ok(), bus.error()}})
            if (!ok) {
                error = why;
                return false;
            }
        if (!x.start(&error))
            return false;
        QDir(home.path()).mkpath(QStringLiteral("config/Orvalune"));
        QDir(home.path()).mkpath(QStringLiteral("run"));
        // Sets the mode to 0700 explicitly, since the one mkpath() leaves depends on the umask.
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return true;
    }

    // Without `display` the display name is empty, which is how commands run: they need the bus
    // and not a screen.
    QProcessEnvironment environment(bool display) const
    {
        return programEnvironment(display ? x.display() : QString(), pulse.server(), home.path(), bus.address());
    }

    // Runs the same binary a second time, to its end. It shares the bus address with the program
    // started by startProgram(), so its request can reach that one.
    Outcome command(const QStringList &arguments) const
    {
        return runToEnd(QStringLiteral(ORVALUNE_BINARY), arguments, environment(false));
    }

    // Can be called again after quitProgram(). The home directory stays the same, so what the
    // program stored in one run is there in the next.
    bool startProgram()
    {
        app = std::make_unique<QProcess>();
        app->setProcessEnvironment(environment(true));
        // Both channels are merged so that the failure message below also carries what the program
        // wrote to its error output.
        app->setProcessChannelMode(QProcess::MergedChannels);
        app->start(QStringLiteral(ORVALUNE_BINARY), {});
        if (!app->waitForStarted(5000))
            return false;
        // A started process is not yet one that answers. Polling with --status makes sure that
        // later commands find the program ready.
        if (!waitFor([&] { return command({QStringLiteral("--status")}).exitCode == 0; })) {
            error = QStringLiteral("the program did not come up: ") + QString::fromLocal8Bit(app->readAll());
            return false;
        }
        return true;
    }

    bool quitProgram()
    {
        ::kill(pid_t(app->processId()), SIGTERM);
        // A process ended by the signal's default action would be reported as CrashExit.
        // NormalExit therefore shows that the program handled SIGTERM and left by itself.
        return app->waitForFinished(30000) && app->exitStatus() == QProcess::NormalExit;
    }

    bool hasSink(const QString &sink) const
    {
        const QStringList lines =
            pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).split('\n');
        // The short listing separates its fields by tabs, with the index at 0 and the name at 1.
        // Comparing the whole field keeps a longer name with the same beginning from matching, and
        // value(1) is empty for a blank last line.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString &line) { return line.split('\t').value(1) == sink; });
    }
    // Counts modules rather than sinks, so a tunnel left behind under an unexpected name is found
    // too. Each comparison adds 0 or 1.
    int tunnels() const
    {
        int count = 0;
        for (const auto &module : pulse.modules())
            count += module.name == QLatin1String("module-tunnel-sink");
        return count;
    }
};

class NetworkSpeakerProgram : public ::testing::TestWithParam<SoundServer> {
protected:
    void SetUp() override
    {
        // A skip in SetUp() keeps the test body from running, so no Desktop is built without a bus
        // daemon.
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
    }
};

TEST_P(NetworkSpeakerProgram, AddedByHostKeptAcrossStartsGoneAtQuitAndRemoved)
{
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.start()) << qPrintable(desktop.error);
    ASSERT_TRUE(desktop.startProgram()) << qPrintable(desktop.error);
    const QString host = QStringLiteral("127.0.0.1:%1").arg(desktop.remote.port());
    // The expected name comes from the function in network:: and not from a literal, because the
    // remote's port is known only at run time.
    const QString name =
        network::localSinkName({QStringLiteral("127.0.0.1"), desktop.remote.port()}, QStringLiteral("stereo"));

    const Outcome added = desktop.command({QStringLiteral("--add-network-speaker"), host, QStringLiteral("stereo")});
    ASSERT_EQ(added.exitCode, 0) << qPrintable(added.err);
    // The command prints the local sink name and nothing else, so its output can be used as it is.
    EXPECT_EQ(added.out, name + QLatin1Char('\n'));
    EXPECT_TRUE(waitFor([&] { return desktop.hasSink(name); }, 5000));

    const Outcome listed = desktop.command({QStringLiteral("--list-network-speakers")});
    EXPECT_EQ(listed.exitCode, 0) << qPrintable(listed.err);
    // One line of five tab-separated fields: address, remote output, its description, local sink
    // and state.
    EXPECT_EQ(listed.out, QStringLiteral("%1\tstereo\tFern Lautsprecher\t%2\tverbunden\n").arg(host, name));

    // Refused before anything reaches a server: a wrong call, with the reason.
    const int modulesBefore = int(desktop.pulse.modules().size());
    // A space would start a further module argument and a quote could end a quoted one. Ports 0
    // and 65536 lie just outside the valid 1 to 65535; the last two are a socket path and an empty
    // host.
    const QStringList badHosts{QStringLiteral("host sink=evil"), QStringLiteral("host:0"),
                               QStringLiteral("host:65536"),     QStringLiteral("a\"b"),
                               QStringLiteral("unix:/tmp/x"),    QStringLiteral("")};
    for (const QString &bad : badHosts) {
        const Outcome refused = desktop.command({QStringLiteral("--add-network-speaker"), bad});
        // Code 2 marks a call that is wrong in itself. The failures further down, where the
        // request is well formed but cannot be met, end with 1.
        EXPECT_EQ(refused.exitCode, 2) << qPrintable(bad);
        EXPECT_FALSE(refused.err.isEmpty()) << qPrintable(bad);
    }
    const Outcome badSink =
        desktop.command({QStringLiteral("--add-network-speaker"), host, QStringLiteral("stereo rate=8000")});
    EXPECT_EQ(badSink.exitCode, 2);
    // The bus checks it again, for callers that are not the command line.
    QDBusConnection bus = QDBusConnection::connectToBus(desktop.bus.address(), QStringLiteral("network-test"));
    // Each call has one bad argument, first the host and then the output beside a valid host, so
    // both checks are exercised separately.
    for (const QVariantList &arguments : {QVariantList{QStringLiteral("host sink=evil"), QString()},
                                          QVariantList{host, QStringLiteral("stereo\" device.bus=\"usb")}}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.orvalune.Orvalune"), QStringLiteral("/org/orvalune/Orvalune"),
            QStringLiteral("org.orvalune.Orvalune"), QStringLiteral("AddNetworkSpeaker"));
        call.setArguments(arguments);
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        EXPECT_EQ(reply.errorName(), QStringLiteral("org.orvalune.Orvalune.Error.InvalidAddress"))
            << qPrintable(reply.errorMessage());
    }
    // Qt keeps connections by name for the whole process. Left open, this one would be handed out
    // again in the run for the next server, although that has a bus of its own.
    QDBusConnection::disconnectFromBus(QStringLiteral("network-test"));
    // The same count as before the bad calls shows that none of them loaded a module.
    EXPECT_EQ(int(desktop.pulse.modules().size()), modulesBefore);

    // Nothing listens on that port: the user is told so, and nothing is kept.
    const QString nobody = QStringLiteral("127.0.0.1:%1").arg(RemoteServer::freeLoopbackPort());
    const Outcome none = desktop.command({QStringLiteral("--add-network-speaker"), nobody});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains(QStringLiteral("nimmt keine Verbindung an"))) << qPrintable(none.err);
    const Outcome noSuchOutput =
        desktop.command({QStringLiteral("--add-network-speaker"), host, QStringLiteral("keller")});
    EXPECT_EQ(noSuchOutput.exitCode, 1);
    EXPECT_TRUE(noSuchOutput.err.contains(QStringLiteral("keller"))) << qPrintable(noSuchOutput.err);
    // Still the one line of the first speaker: neither failed add was stored.
    EXPECT_EQ(desktop.command({QStringLiteral("--list-network-speakers")}).out.count('\n'), 1);

    // Quitting leaves no tunnel; the next start makes it again.
    ASSERT_TRUE(desktop.quitProgram());
    // Checked without waiting, since the tunnel has to be unloaded before the program's process
    // ends.
    EXPECT_FALSE(desktop.hasSink(name));
    EXPECT_EQ(desktop.tunnels(), 0);
    ASSERT_TRUE(desktop.startProgram()) << qPrintable(desktop.error);
    // Given time, because the program may answer --status before the stored speaker is connected
    // again.
    EXPECT_TRUE(waitFor([&] { return desktop.hasSink(name); }, 10000));

    const Outcome removed =
        desktop.command({QStringLiteral("--remove-network-speaker"), host, QStringLiteral("stereo")});
    EXPECT_EQ(removed.exitCode, 0) << qPrintable(removed.err);
    EXPECT_TRUE(waitFor([&] { return !desktop.hasSink(name); }, 5000));
    EXPECT_EQ(desktop.tunnels(), 0);
    EXPECT_EQ(desktop.command({QStringLiteral("--list-network-speakers")}).out, QString());
    // The speaker is already gone, so a second removal, this time by host alone, has to fail with
    // a reason instead of reporting success.
    const Outcome again = desktop.command({QStringLiteral("--remove-network-speaker"), host});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_FALSE(again.err.isEmpty());
    ASSERT_TRUE(desktop.quitProgram());

    // Removed for good: a later start makes nothing.
    ASSERT_TRUE(desktop.startProgram()) << qPrintable(desktop.error);
    // An expected timeout: when all is well this takes the full 1.5 seconds, the time a wrongly
    // kept speaker has to reappear.
    EXPECT_FALSE(waitFor([&] { return desktop.hasSink(name); }, 1500));
    ASSERT_TRUE(desktop.quitProgram());
}

// A machine that takes the connection and never answers: the program keeps answering meanwhile,
// and the command ends with the reason once the bound has passed.
TEST_P(NetworkSpeakerProgram, ARemoteThatDoesNotAnswerHoldsUpNothing)
{
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.start()) << qPrintable(desktop.error);
    ASSERT_TRUE(desktop.startProgram()) << qPrintable(desktop.error);
    desktop.remote.fixture().freeze();

    // Started directly and not through command(), which would return only after the add had ended;
    // the test has to look while it is still waiting.
    QProcess adding;
    adding.setProcessEnvironment(desktop.environment(false));
    adding.start(QStringLiteral(ORVALUNE_BINARY),
                 {QStringLiteral("--add-network-speaker"), QStringLiteral("127.0.0.1:%1").arg(desktop.remote.port())});
    ASSERT_TRUE(adding.waitForStarted(5000));
    // Well inside the wait for the other machine.
    QThread::msleep(1000);
    const Outcome status = desktop.command({QStringLiteral("--status")});
    EXPECT_EQ(status.exitCode, 0) << qPrintable(status.err);
    // Shows that the status above was answered during the add and not after it.
    EXPECT_EQ(adding.state(), QProcess::Running) << "the add ended before the remote's bound";

    ASSERT_TRUE(adding.waitForFinished(30000));
    // Thawed only once the add has ended, so the remote cannot answer late and the time limit is
    // what ends the command.
    desktop.remote.fixture().thaw();
    EXPECT_EQ(adding.exitCode(), 1);
    const QString err = QString::fromUtf8(adding.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("antwortet nicht rechtzeitig"))) << qPrintable(err);
    // An add that timed out leaves neither a stored speaker nor a tunnel.
    EXPECT_EQ(desktop.command({QStringLiteral("--list-network-speakers")}).out, QString());
    EXPECT_EQ(desktop.tunnels(), 0);
    ASSERT_TRUE(desktop.quitProgram());
}

// Each test runs once per sound server, and the server chosen is used for the local and the remote
// side alike.
INSTANTIATE_TEST_SUITE_P(Servers, NetworkSpeakerProgram,
                         ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire), SoundServerName());

} // namespace
