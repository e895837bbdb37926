/*
 * Starts a sound server through PulseFixture, once as PulseAudio and once as PipeWire, and checks
 * the helper that other hardware tests lean on. One test compares what pactl reports with the
 * devices and script lines handed in, then kills and restarts the server. Another feeds it a line
 * the server must refuse. The last lets a child process abort while it owns a server and then
 * watches the recorded process IDs until they have ended.
 */
#include "HardwareTestSupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>

namespace {

class PulseFixtureOn : public OnBothServers {};

// Gone or a zombie waiting to be reaped: either way the process no longer runs.
bool hasEnded(pid_t pid)
{
    // Opening fails once the process has been reaped, because its /proc directory goes with it.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The command name stands in parentheses and may hold spaces or a ')' itself, so the state is
    // found from the last one: "12 (a) b) Z 1" gives Z.
    const qsizetype end = line.lastIndexOf(')');
    // Skips ") " to reach the state letter. An empty read, from a process that went between open
    // and read, leaves end at -1 and counts as ended.
    return end < 0 || line.mid(end + 2, 1) == "Z";
}

} // namespace

TEST_P(PulseFixtureOn, StartsWithShapedSinksAndSurvivesKillAndRestart)
{
    PulseFixture::Device bt = nullDevice("bt", "BT Speaker", "bluetooth", "speaker", 44100);
    bt.channels = 1;
    // The value holds a space on purpose: it must come back whole, not cut at "desk".
    bt.properties.insert(QStringLiteral("orvalune.restore_sink"), QStringLiteral("desk speaker"));
    PulseFixture pulse =
        fixture({bt},
                {QStringLiteral("load-module module-null-source source_name=mic description=\"Eingebautes Mikrofon\""),
                 QStringLiteral("set-sink-mute bt 1")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // Exactly the test's sinks, each property whole.
    EXPECT_EQ(pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                  .count(QLatin1Char('\n')),
              1);
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("Description")), QStringLiteral("BT Speaker"));
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("device.bus")), QStringLiteral("bluetooth"));
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("device.form_factor")), QStringLiteral("speaker"));
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("orvalune.restore_sink")),
              QStringLiteral("desk speaker"));
    // Only the end is compared, which leaves the sample format in front of it open.
    EXPECT_TRUE(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("Sample Specification"))
                    .endsWith(QStringLiteral(" 1ch 44100Hz")));
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("Mute")), QStringLiteral("yes"));
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("bt"));
    // A null source too, which pipewire-pulse makes from a null sink.
    const QString sources = pulse.pactl({QStringLiteral("list"), QStringLiteral("sources")});
    EXPECT_TRUE(sources.contains(QStringLiteral("Name: mic\n\tDescription: Eingebautes Mikrofon\n")))
        << sources.toStdString();
    // One entry per module, PipeWire's own with arguments over several lines included.
    const auto modules = pulse.modules();
    // The space after "bt" keeps out a sink whose name merely begins that way.
    EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [](const PulseFixture::Module &m) {
        return m.name == QLatin1String("module-null-sink") && m.arguments.startsWith(QLatin1String("sink_name=bt "));
    }));
    // If an argument of several lines were split into entries, its later lines would turn up here
    // as names without these prefixes.
    for (const auto &m : modules)
        EXPECT_TRUE(m.name.startsWith(QLatin1String("module-"))
                    || m.name.startsWith(QLatin1String("libpipewire-module-")))
            << m.index << " " << m.name.toStdString();

    const qint64 server = pulse.pid();
    pulse.kill();
    // Starts at 0, so the check below also fails if pactl never sets it.
    int code = 0;
    pulse.pactl({QStringLiteral("info")}, &code);
    EXPECT_NE(code, 0);
    EXPECT_TRUE(hasEnded(pid_t(server)));

    // Called without devices, restart has to bring back the set the fixture started with.
    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("bt"));
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("Description")), QStringLiteral("BT Speaker"));
}

TEST_P(PulseFixtureOn, ALineTheServerRefusesFailsTheStart)
{
    PulseFixture pulse = fixture({nullDevice("a", "A")}, {QStringLiteral("load-module module-no-such-thing")});
    EXPECT_FALSE(pulse.ok());
    EXPECT_TRUE(pulse.error().contains(QStringLiteral("module-no-such-thing"))) << pulse.error().toStdString();
    EXPECT_EQ(pulse.pid(), 0);
}

TEST_P(PulseFixtureOn, ServerEndsWithATestProcessThatDies)
{
    // A test that crashes runs no destructor; the server's processes must not live on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying process runs this body afresh; the file's path reaches it through the environment.
    const char *const pidFileKey = "ORVALUNE_TEST_FIXTURE_PID_FILE";
    std::optional<QTemporaryDir> dir;
    // Only the parent finds the variable unset and makes the directory; the child inherits the
    // path and writes into the parent's directory.
    if (!qEnvironmentVariableIsSet(pidFileKey)) {
        dir.emplace();
        ASSERT_TRUE(dir->isValid());
        qputenv(pidFileKey, dir->filePath(QStringLiteral("pid")).toUtf8());
    }
    const QString pidFile = qEnvironmentVariable(pidFileKey);
    // The body runs in the child alone, and the empty pattern accepts whatever it prints. The file
    // is closed before abort(), which would not flush QFile's buffer.
    EXPECT_DEATH(
        {
            PulseFixture pulse = fixture();
            QFile file(pidFile);
            if (pulse.ok() && file.open(QIODevice::WriteOnly))
                for (qint64 pid : pulse.processIds())
                    file.write(QByteArray::number(pid) + '\n');
            file.close();
            std::abort();
        },
        "");
    // Both servers' runs may share one process; a variable left set would make the next run skip
    // creating its own directory.
    qunsetenv(pidFileKey);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QList<pid_t> pids;
    // The newline after the last number yields an empty piece, which converts to 0 and is dropped:
    // "12\n34\n" gives 12 and 34.
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.toInt() > 0)
            pids << pid_t(line.toInt());
    // The daemon; on PipeWire also the bus, pipewire, WirePlumber and pipewire-pulse.
    ASSERT_EQ(pids.size(), GetParam() == SoundServer::PipeWire ? 4 : 1);
    for (pid_t pid : pids) {
        SCOPED_TRACE(pid);
        // The processes end some time after their owner, so each gets up to three seconds, polled
        // every 10 ms.
        const QDeadlineTimer deadline(3000);
        while (!hasEnded(pid) && !deadline.hasExpired())
            QThread::msleep(10);
        EXPECT_TRUE(hasEnded(pid));
        // A process that outlived the deadline has already failed the test; killing it keeps it
        // from lingering after the run.
        if (!hasEnded(pid))
            ::kill(pid, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseFixtureOn, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
