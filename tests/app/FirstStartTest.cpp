// The first start on a machine without a sound server or without a display: the demo server
// that scripts/run.sh starts, and the program's own check for a display.

#include "platform/hardware/PulseAudioHardware.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"

#include "DirectTermination.h"
#include "ProgramEnvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The macro is pasted into QStringLiteral, so the build has to define it as a string literal.
// demoServer() adds the slash and the script name itself.
const QString scripts = QStringLiteral(ORVALUNE_SCRIPTS);

// Polls until `done` holds. The condition is tested before the deadline, so one that is already
// true succeeds even with a timeout of 0, and one that turns true during the last sleep still
// counts. The timeout does not interrupt a `done` that blocks.
bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // Queued signals and socket events for this thread are delivered here. Without it a
        // condition that depends on them would stay false until the deadline.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return true;
}

using Outcome = ProgramOutcome;

// An ended process that nobody has reaped yet counts as gone: the servers are not our children.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search
    // runs from the end. In "42 (sh) Z 1" the last ')' is at 6 and the state letter at 8.
    const qsizetype close = text.lastIndexOf(')');
    // An empty read, as when the process vanishes after the open, gives `close` -1 and counts as
    // gone. Z is a zombie and X a dead process.
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Reads one id per line from both files and skips a file that cannot be opened. The files lie in
// the server's directory, so they have to be read before the script removes it.
QList<qint64> processIds(const QString &dir)
{
    QList<qint64> out;
    for (const QString &name : {QStringLiteral("pids"), QStringLiteral("watcher")}) {
        QFile file(dir + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray &line : file.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    out << line.trimmed().toLongLong();
    }
    return out;
}

// The variable goes into a copy of the environment, so the choice of server does not leak into the
// test process or the next call.
Outcome demoServer(const char *server, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ORVALUNE_DEMO_SERVER"), QString::fromLatin1(server));
    return runToEnd(scripts + QStringLiteral("/demo-server.sh"), arguments, env);
}

// PULSE_SERVER points the tool at the given server instead of the user's own. Exit code and error
// text are dropped, so a failed call shows up as output that does not match.
QString pactl(const QString &server, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server);
    return runToEnd(QStringLiteral("pactl"), arguments, env).out.trimmed();
}

class DemoServer : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    // The path is not created here: the script makes the directory on start, and the test expects
    // it to be gone after stop.
    QString dir() const { return m_tmp.filePath(QStringLiteral("demo")); }
    Outcome script(const QStringList &arguments) const { return demoServer(GetParam(), arguments); }

    QTemporaryDir m_tmp;
};

TEST_P(DemoServer, OffersThreeOutputsOfTheirKindsThatPlayTogetherAndStopsWithoutATrace)
{
    const Outcome started = script({QStringLiteral("start"), dir()});
    ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
    const QString server = started.out.trimmed();
    ASSERT_TRUE(server.startsWith(QStringLiteral("unix:"))) << server.toStdString();
    const QList<qint64> pids = processIds(dir());
    ASSERT_FALSE(pids.isEmpty());

    {
        // The block destroys the controller and the hardware before the script stops the server.
        // The controller is declared last and so goes first, while the objects it was given still
        // exist.
        PulseAudioHardware hw(OutputDevices::aggregateUID, server);
        DirectTermination termination;
        MultiOutputController controller(hw, termination);
        // Has to be an ASSERT, because the code below indexes the devices up to 2.
        ASSERT_TRUE(waitFor([&] { return controller.devices().size() == 3; }));

        struct Output {
            QString name;
            Transport kind;
        };
        // The order matters as well: the selection further down takes 0 as the Bluetooth speaker
        // and 2 as the headset.
        const QList<Output> expected = {
            {QStringLiteral("Demo: Bluetooth-Lautsprecher"), Transport::bluetooth},
            {QStringLiteral("Demo: HDMI-Bildschirm"), Transport::hdmi},
            {QStringLiteral("Demo: USB-Headset"), Transport::usb},
        };
        const QList<AudioOutputDevice> devices = controller.devices();
        for (qsizetype i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(devices[i].name, expected[i].name);
            EXPECT_EQ(devices[i].transport, expected[i].kind) << devices[i].name.toStdString();
        }

        // The Bluetooth speaker's head start makes the headset wait for it.
        controller.setSelected({devices[0].id, devices[2].id});
        controller.activate();
        ASSERT_TRUE(controller.isActive());
        EXPECT_EQ(pactl(server, {QStringLiteral("get-default-sink")}), OutputDevices::aggregateUID);
        const QString modules =
            pactl(server, {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
        // The space at the end of the text closes the number, so latency_msec=300 would not pass
        // for 30.
        EXPECT_TRUE(modules.contains(QStringLiteral("sink=demo.bluetooth_speaker latency_msec=30 ")))
            << modules.toStdString();
        // 210 against 30 means the headset plays 180 ms later than the speaker's own setting.
        EXPECT_TRUE(modules.contains(QStringLiteral("sink=demo.usb_headset latency_msec=210 ")))
            << modules.toStdString();
        controller.deactivate();
        EXPECT_EQ(pactl(server, {QStringLiteral("get-default-sink")}), QStringLiteral("demo.usb_headset"));
    }

    const Outcome stopped = script({QStringLiteral("stop"), dir()});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir()));
    // Checked at once, without waitFor(): stop may return only after the processes have ended.
    for (qint64 pid : pids)
        EXPECT_FALSE(running(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(Servers, DemoServer, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             // The conversion to std::string compares the text; == on two char
                             // pointers would compare addresses.
                             return std::string(param.param) == "pipewire" ? "PipeWire" : "PulseAudio";
                         });

// Which server runs makes no difference to how the script ends it.
TEST(DemoServerScript, StopsOnItsOwnWhenItsOwnerEnds)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.filePath(QStringLiteral("demo"));
    // This process plays the owner. Its 600 seconds outlast the waits below, so it is the kill
    // that ends it.
    QProcess owner;
    owner.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(owner.waitForStarted());
    const Outcome started =
        demoServer("pulseaudio", {QStringLiteral("start"), dir, QString::number(owner.processId())});
    ASSERT_EQ(started.exitCode, 0) << started.err.toStdString();
    const QList<qint64> pids = processIds(dir);

    owner.kill();
    // Waiting also reaps the killed process. Until then it would remain in the process table as a
    // zombie under the id the script was given.
    owner.waitForFinished();
    // Nobody calls stop here, so the cleanup happens in the background and has to be polled for,
    // unlike in the test above.
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(dir); }));
    for (qint64 pid : pids)
        EXPECT_TRUE(waitFor([&] { return !running(pid); })) << pid;
}

TEST(DemoServerScript, LeavesADirectoryThatIsNotItsOwnAlone)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QFile keep(tmp.filePath(QStringLiteral("keep")));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    // The directory exists and holds a foreign file. start and stop refuse it with different
    // codes, 2 and 1, and the file has to survive both.
    EXPECT_EQ(demoServer("pulseaudio", {QStringLiteral("start"), tmp.path()}).exitCode, 2);
    EXPECT_EQ(demoServer("pulseaudio", {QStringLiteral("stop"), tmp.path()}).exitCode, 1);
    EXPECT_TRUE(keep.exists());
}

TEST(NoDisplay, TheProgramSaysSoInOneLineAndFails)
{
    // A null field leaves that variable unset. With both displays set the X11 one is reported, and
    // a platform of "xcb" makes the missing DISPLAY the reason although a Wayland name is given.
    struct Case {
        const char *display;
        const char *wayland;
        const char *platform;
        const char *says;
    };
    // Display 987 is one no test starts; wayland-987 likewise.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "Weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt."},
        {":987", nullptr, nullptr, "Die Anzeige „:987“ lässt sich nicht öffnen."},
        {nullptr, "wayland-987", nullptr, "Der Wayland-Compositor „wayland-987“ antwortet nicht."},
        {":987", "wayland-987", nullptr, "Die Anzeige „:987“ lässt sich nicht öffnen."},
        {nullptr, "wayland-987", "xcb", "DISPLAY ist nicht gesetzt."},
    };
    // A Wayland name is looked up in XDG_RUNTIME_DIR, so an empty directory keeps the compositor
    // of the session running the tests out of reach.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Cleared first, or a null field would let the value of the surrounding session through.
        for (const char *key : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(key));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        if (c.display)
            env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        if (c.wayland)
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), QString::fromLatin1(c.wayland));
        if (c.platform)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(c.platform));
        const Outcome r = runToEnd(QStringLiteral(ORVALUNE_BINARY), {}, env);
        EXPECT_EQ(r.exitCode, 1);
        // Compares the whole error output, so an additional warning fails the test too. The
        // messages are decoded as UTF-8 because their quotation marks do not exist in Latin-1.
        EXPECT_EQ(r.err,
                  QStringLiteral("Orvalune braucht eine grafische Sitzung: ") + QString::fromUtf8(c.says)
                      + QLatin1Char('\n'));
    }
}

} // namespace
