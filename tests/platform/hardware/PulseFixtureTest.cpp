#include "PulseFixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>

TEST(PulseFixture, StartsWithShapedSinksAndSurvivesKillAndRestart)
{
    PulseFixture pulse({{QStringLiteral("bt"), QStringLiteral("BT Speaker"), QStringLiteral("bluetooth"),
                         QStringLiteral("speaker"), 48000, 2, {}}});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("Description")), QStringLiteral("BT Speaker"));
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("device.bus")), QStringLiteral("bluetooth"));

    pulse.kill();
    int code = 0;
    pulse.pactl({QStringLiteral("info")}, &code);
    EXPECT_NE(code, 0);

    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("bt"));
}

namespace {

// Gone or a zombie waiting to be reaped: either way the daemon no longer runs.
bool hasEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end < 0 || line.mid(end + 2, 1) == "Z";
}

} // namespace

TEST(PulseFixture, DaemonEndsWithATestProcessThatDies)
{
    // A test that crashes runs no destructor; its daemon must not live on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying process runs this body afresh; the file's path reaches it through the environment.
    const char *const pidFileKey = "ORVALUNE_TEST_FIXTURE_PID_FILE";
    std::optional<QTemporaryDir> dir;
    if (!qEnvironmentVariableIsSet(pidFileKey)) {
        dir.emplace();
        ASSERT_TRUE(dir->isValid());
        qputenv(pidFileKey, dir->filePath(QStringLiteral("pid")).toUtf8());
    }
    const QString pidFile = qEnvironmentVariable(pidFileKey);
    EXPECT_DEATH(
        {
            PulseFixture pulse;
            QFile file(pidFile);
            if (pulse.ok() && file.open(QIODevice::WriteOnly))
                file.write(QByteArray::number(pulse.pid()));
            file.close();
            std::abort();
        },
        "");
    qunsetenv(pidFileKey);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto pid = pid_t(file.readAll().toInt());
    ASSERT_GT(pid, 0);
    const QDeadlineTimer deadline(3000);
    while (!hasEnded(pid) && !deadline.hasExpired())
        QThread::msleep(10);
    EXPECT_TRUE(hasEnded(pid));
    if (!hasEnded(pid))
        ::kill(pid, SIGKILL);
}
