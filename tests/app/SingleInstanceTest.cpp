/*
 * Starts this same executable as several processes and checks which of them becomes the first
 * instance and how later ones reach it. main() either runs the tests or, given --instance, hands
 * over to runInstance(), which prints its role and, as the first, keeps serving requests. Instance
 * starts such a child and reads its lines, so printed text and exit codes are what the tests judge
 * by. The children meet through a shared directory or a private bus. Signals sent to them imitate
 * a first instance that crashes, hangs or is just ending.
 */
#include "platform/instance/SingleInstance.h"

#include "PrivateBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>

// Each instance is a process of this same program, started as "--instance <dir> [<bus>]": it
// prints its role, then, as the first instance, one line per request to come forward, until
// the test closes its standard input or ends it. With a bus address it decides on that bus.
namespace {

// What the application's object on the bus answers to a later start.
class Forward : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.orvalune.Orvalune")
public Q_SLOTS:
    // Prints the same word as the handler for activationRequested, so the tests read one answer
    // whichever way the request came.
    void ShowWindow()
    {
        std::printf("activated\n");
        // Standard output is a pipe here and therefore fully buffered; without the flush the
        // waiting test would not see the line in time.
        std::fflush(stdout);
    }
};

int runInstance(const QString &directory, const QString &busAddress)
{
    SingleInstance instance(directory);
    Forward forward;
    SingleInstance::Role role = SingleInstance::Role::Failed;
    if (busAddress.isEmpty()) {
        // The 1.5 seconds have to stay well below the 5 and 6 seconds the tests allow a child to
        // end.
        role = instance.start(std::chrono::milliseconds(1500));
    } else {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress, QStringLiteral("session"));
        // The object is registered before the name is decided, so a later start that finds the
        // name taken also finds an object to call.
        bus.registerObject(QStringLiteral("/org/orvalune/Orvalune"), &forward, QDBusConnection::ExportAllSlots);
        role = instance.startOnBus(bus, std::chrono::milliseconds(1500));
    }
    const char *name = role == SingleInstance::Role::Primary ? "primary"
        : role == SingleInstance::Role::Secondary            ? "secondary"
                                                             : "failed";
    std::printf("%s\n", name);
    std::fflush(stdout);
    // Only the first instance goes on to the event loop. A later one ends at once with 0 after
    // reaching the first, or with 1 when that failed.
    if (role != SingleInstance::Role::Primary)
        return role == SingleInstance::Role::Secondary ? 0 : 1;
    QObject::connect(&instance, &SingleInstance::activationRequested, [] {
        std::printf("activated\n");
        std::fflush(stdout);
    });
    // Never outlives a test that forgot it.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(2); });
    return QCoreApplication::exec();
}

struct Instance {
    QProcess process;

    explicit Instance(const QString &directory, const QString &busAddress = {})
    {
        process.setProgram(QCoreApplication::applicationFilePath());
        // The address is passed even when empty, because main() recognises an instance by exactly
        // four arguments, the program's name included.
        process.setArguments({QStringLiteral("--instance"), directory, busAddress});
        process.start();
    }
    ~Instance()
    {
        if (process.state() != QProcess::NotRunning) {
            // A kill also ends a child that a test has stopped with SIGSTOP, which a polite
            // request would not.
            process.kill();
            process.waitForFinished(3000);
        }
    }
    // The next line the instance prints, or empty when none comes in time.
    QString line(int timeoutMs = 5000)
    {
        // Buffered lines are looked at before waiting, so output can still be read after the
        // process has ended. The timeout applies to each wait for data, not to the line as a
        // whole.
        while (!process.canReadLine())
            if (!process.waitForReadyRead(timeoutMs))
                return {};
        return QString::fromUtf8(process.readLine()).trimmed();
    }
};

} // namespace

TEST(SingleInstance, LaterStartAsksTheFirstToComeForwardAndEnds)
{
    QTemporaryDir dir;
    Instance first(dir.path());
    ASSERT_EQ(first.line(), QStringLiteral("primary"));

    // Two rounds show that the first instance still serves after it has answered once.
    for (int start = 0; start < 2; ++start) {
        Instance second(dir.path());
        ASSERT_TRUE(second.process.waitForFinished(5000));
        EXPECT_EQ(second.line(), QStringLiteral("secondary"));
        EXPECT_EQ(second.process.exitCode(), 0);
        EXPECT_EQ(first.line(), QStringLiteral("activated"));
    }
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

TEST(SingleInstance, LockAndSocketOfACrashedRunAreTakenOver)
{
    QTemporaryDir dir;
    // Never started; it only tells the paths that the children use for the same directory.
    SingleInstance paths(dir.path());
    {
        Instance crashed(dir.path());
        ASSERT_EQ(crashed.line(), QStringLiteral("primary"));
        ::kill(pid_t(crashed.process.processId()), SIGKILL);
        crashed.process.waitForFinished(3000);
    }
    // SIGKILL leaves no time to clean up, so both files must still be there. Without them the
    // takeover below would prove nothing.
    ASSERT_TRUE(QFile::exists(paths.lockPath()));
    ASSERT_TRUE(QFile::exists(paths.socketPath()));

    Instance next(dir.path());
    ASSERT_EQ(next.line(), QStringLiteral("primary"));
    Instance second(dir.path());
    ASSERT_TRUE(second.process.waitForFinished(5000));
    EXPECT_EQ(second.line(), QStringLiteral("secondary"));
    EXPECT_EQ(next.line(), QStringLiteral("activated"));
}

TEST(SingleInstance, StartWhileTheFirstIsEndingBecomesTheFirst)
{
    QTemporaryDir dir;
    Instance ending(dir.path());
    ASSERT_EQ(ending.line(), QStringLiteral("primary"));
    // Busy with its clean-up: it takes no more requests, then it is gone.
    ::kill(pid_t(ending.process.processId()), SIGSTOP);
    Instance next(dir.path());
    // Long enough for the new start to meet the stopped first one, yet well within its 1.5
    // seconds, so it is still trying when the first one disappears.
    QThread::msleep(300);
    ::kill(pid_t(ending.process.processId()), SIGKILL);
    ending.process.waitForFinished(3000);

    EXPECT_EQ(next.line(), QStringLiteral("primary"));
}

TEST(SingleInstance, FirstThatDoesNotAnswerIsAFailureNotASuccess)
{
    QTemporaryDir dir;
    Instance frozen(dir.path());
    ASSERT_EQ(frozen.line(), QStringLiteral("primary"));
    ::kill(pid_t(frozen.process.processId()), SIGSTOP);

    Instance second(dir.path());
    // The result is kept and checked only after SIGCONT, since a failed assertion leaves the test
    // at once and would skip that call.
    const bool ended = second.process.waitForFinished(6000);
    ::kill(pid_t(frozen.process.processId()), SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(second.line(), QStringLiteral("failed"));
    EXPECT_NE(second.process.exitCode(), 0);
}

TEST(SingleInstance, ForeignClientsAreDroppedWithoutComingForward)
{
    QTemporaryDir dir;
    Instance first(dir.path());
    ASSERT_EQ(first.line(), QStringLiteral("primary"));
    SingleInstance paths(dir.path());
    // A complete line, a long run without a line end and a short text without one: none may bring
    // the first instance forward.
    for (const QByteArray &junk : {QByteArray("raise\n"), QByteArray(4096, 'x'), QByteArray("show")}) {
        QProcess client;
        // socat is not at hand everywhere; python3 is in the test packages.
        client.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import socket,sys\n"
                                     "s=socket.socket(socket.AF_UNIX)\n"
                                     "s.connect(sys.argv[1])\n"
                                     "s.sendall(sys.stdin.buffer.read())\n"
                                     "s.settimeout(4)\n"
                                     "try: d=s.recv(16)\n"
                                     "except OSError: d=b''\n"
                                     "print(repr(d))\n"),
                      paths.socketPath()});
        client.write(junk);
        // The script reads its input to the end before sending, so it would wait forever if the
        // channel stayed open.
        client.closeWriteChannel();
        ASSERT_TRUE(client.waitForFinished(8000));
        // The script prints an empty byte string when it gets no answer, so this shows that
        // nothing was sent back.
        EXPECT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("b''"));
    }
    // Still serving, and none of that counted as a request.
    Instance second(dir.path());
    ASSERT_TRUE(second.process.waitForFinished(5000));
    EXPECT_EQ(second.line(), QStringLiteral("secondary"));
    EXPECT_EQ(first.line(), QStringLiteral("activated"));
}

TEST(SingleInstance, OnASessionBusTheNameDecidesAndNoLockIsTaken)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    QTemporaryDir dir;
    SingleInstance paths(dir.path());
    {
        Instance first(dir.path(), bus.address());
        ASSERT_EQ(first.line(), QStringLiteral("primary"));
        // Both children get the same directory and bus, yet the lock file must not appear, which
        // shows that the name alone settled the roles.
        Instance second(dir.path(), bus.address());
        ASSERT_TRUE(second.process.waitForFinished(5000));
        EXPECT_EQ(second.line(), QStringLiteral("secondary"));
        EXPECT_EQ(second.process.exitCode(), 0);
        EXPECT_EQ(first.line(), QStringLiteral("activated"));
        EXPECT_FALSE(QFile::exists(paths.lockPath()));

        // An owner that takes no more calls is no success.
        ::kill(pid_t(first.process.processId()), SIGSTOP);
        Instance third(dir.path(), bus.address());
        const bool ended = third.process.waitForFinished(6000);
        ::kill(pid_t(first.process.processId()), SIGCONT);
        ASSERT_TRUE(ended);
        EXPECT_EQ(third.line(), QStringLiteral("failed"));
        EXPECT_NE(third.process.exitCode(), 0);
    }
    // The name goes with its owner's process, however that ends.
    Instance next(dir.path(), bus.address());
    EXPECT_EQ(next.line(), QStringLiteral("primary"));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Has to come before GoogleTest sees the arguments. The four are the program, --instance, the
    // directory and the bus address, which may be empty.
    if (argc == 4 && std::strcmp(argv[1], "--instance") == 0)
        return runInstance(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "SingleInstanceTest.moc"
