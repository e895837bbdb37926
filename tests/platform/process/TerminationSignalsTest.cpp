/*
 * Starts the probe once per signal and waits for its ready line before sending, so the signal
 * meets an active device; the last line then tells what was left.
 */
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

#ifndef TERMINATION_PROBE
#error "TERMINATION_PROBE must name the probe executable"
#endif

TEST(TerminationSignals, EachSignalRestoresTheOutputAndRemovesTheDevice)
{
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        QProcess probe;
        probe.start(QStringLiteral(TERMINATION_PROBE), {});
        ASSERT_TRUE(probe.waitForStarted(5000));
        ASSERT_TRUE(probe.waitForReadyRead(10000));
        const QByteArray ready = probe.readLine();
        ASSERT_EQ(ready, "ready active=1 default=1000\n") << "signal " << signo;

        ASSERT_EQ(::kill(pid_t(probe.processId()), signo), 0);
        ASSERT_TRUE(probe.waitForFinished(10000)) << "signal " << signo;
        // A signal left to its default action would give CrashExit, so this shows an orderly exit.
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << "signal " << signo;
        EXPECT_EQ(probe.exitCode(), 0);
        EXPECT_EQ(probe.readAll(), "left default=11 aggregates=0\n") << "signal " << signo;
    }
}
