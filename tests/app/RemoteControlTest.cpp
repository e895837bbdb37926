// The real program on a private session bus, X server and sound server, reached as a shell or a
// desktop's key binding reaches it: the command line switching zones with the server's default
// output following, its answers and failures, the interface as gdbus sees it, the property
// changes on the bus, and a second start that only brings the window forward.

#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

#include "PrivateBus.h"
#include "ProgramEnvironment.h"
#include "ProgramTestSupport.h"
#include "PulseFixture.h"
#include "XvfbServer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <functional>

namespace {

using programtest::device;
using programtest::kAggregate;

// Keeps the event loop running meanwhile, for the signals the test listens to.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    // The condition is tested before the deadline, so even an expired wait looks at it once. A
    // pass sleeps 20 ms and handles events for up to about 20 ms, and the time the condition takes
    // comes on top, which matters for conditions that run a whole command.
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // The recorder's slot runs from this thread's event loop. With sleeping alone, its list
        // would stay empty however long the wait.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

using Outcome = ProgramOutcome;

// QUuid writes its hex digits in lower case, while the texts and properties compared here carry
// them in upper case. The comparisons are exact, so the case has to match.
QString idText(const Zone &zone)
{
    return zone.id.toString(QUuid::WithoutBraces).toUpper();
}

// Every PropertiesChanged of the program, as the changed properties.
class ChangeRecorder : public QObject {
    Q_OBJECT
public:
    // One entry per signal, in order of arrival. The tests compare the whole list, so a switch
    // announced in two signals instead of one fails as well. The list has to be cleared before the
    // next switch is looked at.
    QList<QVariantMap> changes;

public Q_SLOTS:
    // The connection finds this slot by its written signature, so a change of the parameters has
    // to be repeated in the SLOT() text of the test. The third argument, the invalidated names, is
    // ignored.
    void changed(const QString &interface, const QVariantMap &properties, const QStringList &)
    {
        // PropertiesChanged belongs to the general Properties interface. Its first argument says
        // whose properties changed, so other interfaces on the same object are filtered out here.
        if (interface == QLatin1String("org.orvalune.Orvalune"))
            changes.append(properties);
    }
};

// One complete desktop per test: servers, home directory, three stored zones and the program. The
// order of use is construction, then start() for servers and settings, then startProgram(), or
// launch() with the result stored in app. Commands can run before the program does, which is how
// the tests get the answers for a program that is not running.
struct Desktop {
    explicit Desktop(SoundServer server)
        : pulse(server,
                {device(QStringLiteral("speaker"), QStringLiteral("USB Speaker"), QStringLiteral("usb")),
                 device(QStringLiteral("tv"), QStringLiteral("Living Room TV"), {})})
    {
    }

    PulseFixture pulse;
    XvfbServer x;
    PrivateBus bus;
    QTemporaryDir home;
    QString error;
    // The zones are constant members, so the ids that start() writes to the settings are the very
    // ones the tests later expect in the program's output.
    const Zone living{QStringLiteral("Wohnzimmer"), {QStringLiteral("speaker"), QStringLiteral("tv")}};
    const Zone kitchen{QStringLiteral("Küche"), {QStringLiteral("tv")}};
    const Zone cellar{QStringLiteral("Keller"), {QStringLiteral("garage")}}; // never plugged in
    // Null until a test starts the program. quitProgram() dereferences it without a check, so it
    // may only follow a start.
    std::unique_ptr<QProcess> app;

    // A failed ASSERT leaves the test at once with the program still running. This body runs
    // before the members are destroyed, so the program ends while its bus, X server and sound
    // server still exist. After a successful quitProgram() there is nothing left to do.
    ~Desktop()
    {
        if (app && app->state() != QProcess::NotRunning) {
            app->kill();
            app->waitForFinished(10000);
        }
    }

    bool start()
    {
        // The fixtures for sound and bus come up in their constructors, which cannot return a
        // failure, so their state is asked for here before anything relies on them.
        if (!pulse.ok()) {
            error = pulse.error();
            return false;
        }
        if (!bus.ok()) {
            error = bus.error();
            return false;
        }
        if (!x.start(&error))
            return false;
        QDir(home.path()).mkpath(QStringLiteral("config/Orvalune"));
        QDir(home.path()).mkpath(QStringLiteral("run"));
        // Access for the owner alone, as the XDG rules demand of a runtime directory. The tests
        // later look in here for a lock file.
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Gives the tests a known output to return to: "speaker" is what they expect whenever no
        // zone is on.
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speaker")});
        SettingsPreferences preferences(home.filePath(QStringLiteral("config/Orvalune/Orvalune.conf")));
        // The zones are stored before the program first starts. Their order here is also the order
        // in which --list-zones is expected to print them.
        return preferences.setData(QStringLiteral("orvalune.zones.v1"), encodeZones({living, kitchen, cellar}));
    }

    // The session as the program sees it; the command line's has no display.
    QProcessEnvironment environment(bool display = true, bool sessionBus = true) const
    {
        // Three combinations are in use: display and bus for the program and xdotool, bus alone
        // for the command line and gdbus, and neither for the command that must report a missing
        // session bus.
        return programEnvironment(display ? x.display() : QString(), pulse.server(), home.path(),
                                  sessionBus ? bus.address() : QString());
    }

    // Returns without waiting, so the caller has to wait for the start or the end itself. The
    // caller also owns the process: only one stored in app is ended by the destructor.
    std::unique_ptr<QProcess> launch() const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        // Errors land in the same stream as normal output, so a single readAll() in a failure
        // message shows both.
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral(ORVALUNE_BINARY), {});
        return process;
    }

    Outcome command(const QStringList &arguments, bool sessionBus = true) const
    {
        return runToEnd(QStringLiteral(ORVALUNE_BINARY), arguments, environment(false, sessionBus));
    }

    // The program's main window, once it is up.
    std::optional<xcb_window_t> window() const
    {
        // Runs xdotool anew on each call. The anchors in the pattern demand exactly the title
        // "Orvalune", so a window that merely contains the word does not count.
        const Outcome found = runToEnd(QStringLiteral("xdotool"),
                                       {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--name"), QStringLiteral("^Orvalune$")},
                                       environment());
        const QStringList ids = found.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // xdotool prints one id per line. Two visible windows of that title give no result, just
        // as none does, so a value also proves that there is exactly one.
        if (found.exitCode != 0 || ids.size() != 1)
            return std::nullopt;
        return xcb_window_t(ids.front().toUInt());
    }

    // Started, with its window up and its name on the bus.
    bool startProgram()
    {
        app = launch();
        if (!app->waitForStarted(5000))
            return false;
        // Both halves are needed, as neither a visible window nor an answer on the bus implies the
        // other. --status ends with 1 while nobody answers and with 0 once the program does.
        if (!waitFor([&] { return window() && command({QStringLiteral("--status")}).exitCode == 0; })) {
            error = QStringLiteral("the program did not come up: ") + QString::fromLocal8Bit(app->readAll());
            return false;
        }
        return true;
    }

    bool quitProgram()
    {
        ::kill(pid_t(app->processId()), SIGTERM);
        // SIGTERM lets the program put the default output back before it goes. Had the signal
        // itself ended the process, Qt would report a crash exit, so NormalExit shows that the
        // program handled it.
        return app->waitForFinished(30000) && app->exitStatus() == QProcess::NormalExit;
    }

    QString defaultSink() const { return pulse.defaultSink(); }
    bool aggregateLeft() const
    {
        // Looks for two traces, the sink itself and any loaded module whose arguments name it,
        // since a module can be left behind without its sink being listed.
        if (pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                .contains(kAggregate))
            return true;
        for (const auto &module : pulse.modules())
            if (module.arguments.contains(kAggregate))
                return true;
        return false;
    }
};

// Both streams are compared in full, line ends included. Leaving out the last argument therefore
// demands silence on the error stream. The conversion to std::string lets a failure print readable
// text.
void expectOutcome(const Outcome &outcome, int exitCode, const QString &out, const QString &err = {})
{
    EXPECT_EQ(outcome.exitCode, exitCode);
    EXPECT_EQ(outcome.out.toStdString(), out.toStdString());
    EXPECT_EQ(outcome.err.toStdString(), err.toStdString());
}

class RemoteControl : public ::testing::TestWithParam<SoundServer> {
protected:
    // A skip in SetUp() keeps the test's body from running, so a machine without these tools
    // reports skipped tests, not failed ones.
    void SetUp() override
    {
        for (const char *tool : {"xdotool", "dbus-daemon", "gdbus"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
    }
};

} // namespace

// Walks one desktop through its states in order: no program, program idle, zone on, zone off,
// refused requests, zone on twice, everything off, program gone. Each step starts from the state
// the one before it left.
TEST_P(RemoteControl, CommandLineSwitchesTheRunningProgramsZones)
{
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.start()) << desktop.error.toStdString();
    const QString notRunning = QStringLiteral("Orvalune läuft nicht.\n");

    // Nobody to talk to: said so, and nothing started or locked on the way.
    expectOutcome(desktop.command({QStringLiteral("--status")}), 1, {}, notRunning);
    expectOutcome(desktop.command({QStringLiteral("--toggle-zone"), desktop.living.name}), 1, {}, notRunning);
    // Without a session bus the message differs from the one for a bus on which nobody answers, so
    // both cases are told apart.
    expectOutcome(desktop.command({QStringLiteral("--list-zones")}, false), 1, {},
                  QStringLiteral("Orvalune läuft nicht: Es ist kein D-Bus-Sitzungsbus erreichbar.\n"));
    // QDir::System and QDir::Hidden make the check see sockets and dot files too, which a plain
    // listing would pass over.
    EXPECT_TRUE(QDir(desktop.home.filePath(QStringLiteral("run")))
                    .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden));
    EXPECT_EQ(desktop.defaultSink().toStdString(), "speaker");

    ASSERT_TRUE(desktop.startProgram()) << desktop.error.toStdString();
    ChangeRecorder recorder;
    // A connection of its own, because the private bus is not the session bus of the test process.
    // It is set up after the program is there and before the first switch, so that the first
    // change is caught.
    QDBusConnection watcher = QDBusConnection::connectToBus(desktop.bus.address(), QStringLiteral("watcher"));
    ASSERT_TRUE(watcher.connect(QStringLiteral("org.orvalune.Orvalune"), QStringLiteral("/org/orvalune/Orvalune"),
                                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                                &recorder, SLOT(changed(QString, QVariantMap, QStringList))));

    const Outcome introspected = runToEnd(QStringLiteral("gdbus"),
                                          {QStringLiteral("introspect"), QStringLiteral("--session"),
                                           QStringLiteral("--dest"), QStringLiteral("org.orvalune.Orvalune"),
                                           QStringLiteral("--object-path"), QStringLiteral("/org/orvalune/Orvalune")},
                                          desktop.environment(false));
    EXPECT_EQ(introspected.exitCode, 0) << introspected.err.toStdString();
    // These are pieces of gdbus's own layout, with the two blanks after "in" that line it up with
    // "out". Entries ending in a comma stop there because gdbus puts the next argument on a new
    // line.
    for (const char *line :
         {"interface org.orvalune.Orvalune {", "ListZones(out a(ssbb) zones);", "ToggleZone(in  s zone);",
          "ZoneOn(in  s zone);", "ZoneOff(in  s zone);", "SwitchOff();", "ShowWindow();", "readonly b Active = false;",
          "readonly s ActiveZone = '';", "readonly u InterfaceVersion = 3;", "CalibrateZone(in  s zone,",
          "AddNetworkSpeaker(in  s address,", "ListNetworkSpeakers(out a(ssssb) speakers);"})
        EXPECT_TRUE(introspected.out.contains(QString::fromUtf8(line))) << line << "\n"
                                                                        << introspected.out.toStdString();

    // A row is name, state and id, parted by tabs. The %1 takes the state: arg("aktiv") gives
    // "Wohnzimmer", tab, "aktiv", tab, id. The cellar's row has its state fixed, since its only
    // device does not exist in any step.
    const QString living = desktop.living.name + QStringLiteral("\t%1\t") + idText(desktop.living) + QLatin1Char('\n');
    const QString kitchen =
        desktop.kitchen.name + QStringLiteral("\t%1\t") + idText(desktop.kitchen) + QLatin1Char('\n');
    const QString cellar =
        desktop.cellar.name + QStringLiteral("\tnicht verfügbar\t") + idText(desktop.cellar) + QLatin1Char('\n');
    expectOutcome(desktop.command({QStringLiteral("--list-zones")}), 0,
                  living.arg(QStringLiteral("verfügbar")) + kitchen.arg(QStringLiteral("verfügbar")) + cellar);
    expectOutcome(desktop.command({QStringLiteral("--status")}), 0, QStringLiteral("aus\n"));

    // On by its name, and off again by the same name in other letters.
    expectOutcome(desktop.command({QStringLiteral("--toggle-zone"), desktop.living.name}), 0, {});
    EXPECT_TRUE(waitFor([&] { return desktop.defaultSink() == kAggregate; })) << desktop.defaultSink().toStdString();
    expectOutcome(desktop.command({QStringLiteral("--status")}), 0,
                  QStringLiteral("aktiv\tWohnzimmer\t") + idText(desktop.living) + QLatin1Char('\n'));
    expectOutcome(desktop.command({QStringLiteral("--list-zones")}), 0,
                  living.arg(QStringLiteral("aktiv")) + kitchen.arg(QStringLiteral("verfügbar")) + cellar);
    EXPECT_TRUE(waitFor([&] { return !recorder.changes.isEmpty(); }));
    // Exactly one signal carrying both properties is expected, so a listener does not see an
    // active program without its zone.
    EXPECT_EQ(recorder.changes,
              (QList<QVariantMap>{
                  {{QStringLiteral("Active"), true}, {QStringLiteral("ActiveZone"), idText(desktop.living)}}}));

    recorder.changes.clear();
    expectOutcome(desktop.command({QStringLiteral("--toggle-zone"), QStringLiteral("wohnzimmer")}), 0, {});
    EXPECT_TRUE(waitFor([&] { return desktop.defaultSink() == QLatin1String("speaker"); }))
        << desktop.defaultSink().toStdString();
    expectOutcome(desktop.command({QStringLiteral("--status")}), 0, QStringLiteral("aus\n"));
    EXPECT_TRUE(waitFor([&] { return !recorder.changes.isEmpty(); }));
    EXPECT_EQ(recorder.changes,
              (QList<QVariantMap>{{{QStringLiteral("Active"), false}, {QStringLiteral("ActiveZone"), QString()}}}));

    // Failures say why, and leave the output alone.
    expectOutcome(desktop.command({QStringLiteral("--zone-on"), QStringLiteral("Nirgends")}), 1, {},
                  QStringLiteral("Keine Zone mit dem Namen „Nirgends“.\n"));
    expectOutcome(
        desktop.command({QStringLiteral("--zone-on"), desktop.cellar.name}), 1, {},
        QStringLiteral("Die Zone „Keller“ ist gerade nicht verfügbar: keines ihrer Geräte ist angeschlossen.\n"));
    EXPECT_EQ(desktop.defaultSink().toStdString(), "speaker");

    // On twice stays on; off ends whatever plays.
    expectOutcome(desktop.command({QStringLiteral("--zone-on"), desktop.kitchen.name}), 0, {});
    // A toggle in disguise would switch the kitchen off again here, and the status below would
    // read "aus".
    expectOutcome(desktop.command({QStringLiteral("--zone-on"), desktop.kitchen.name}), 0, {});
    EXPECT_TRUE(waitFor([&] { return desktop.defaultSink() == kAggregate; })) << desktop.defaultSink().toStdString();
    expectOutcome(desktop.command({QStringLiteral("--status")}), 0,
                  QStringLiteral("aktiv\tKüche\t") + idText(desktop.kitchen) + QLatin1Char('\n'));
    // Answered once the multi-output is gone; PipeWire's session manager takes the default
    // back on a pass of its own.
    expectOutcome(desktop.command({QStringLiteral("--zone-off")}), 0, {});
    EXPECT_FALSE(desktop.aggregateLeft());
    EXPECT_TRUE(waitFor([&] { return desktop.defaultSink() == QLatin1String("speaker"); }))
        << desktop.defaultSink().toStdString();

    // None of it opened a window of its own or took the lock of a start without a bus.
    EXPECT_TRUE(desktop.window().has_value());
    EXPECT_FALSE(QFile::exists(desktop.home.filePath(QStringLiteral("run/orvalune.lock"))));
    EXPECT_EQ(desktop.app->state(), QProcess::Running);

    // Qt keeps named connections in a table for the whole process. The next run of this test uses
    // the same name with another bus address and would be handed the old connection if it were
    // still there.
    QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
    EXPECT_TRUE(desktop.quitProgram()) << desktop.app->readAll().toStdString();
    EXPECT_EQ(desktop.defaultSink().toStdString(), "speaker");
    expectOutcome(desktop.command({QStringLiteral("--status")}), 1, {}, notRunning);
}

namespace {

// A window of the test's own over the whole screen, holding the input focus.
class Cover {
public:
    // If the connection fails, the window stays 0 and no request is sent. xcb_connect() returns an
    // object even then, so the destructor can pass it to xcb_disconnect() either way.
    explicit Cover(const QString &display)
    {
        m_connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(m_connection, m_window);
        const std::uint32_t top = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_STACK_MODE, &top);
        // X refuses the focus to a window that is not viewable, so the mapping has to come first.
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        // The requests wait in a buffer until the flush, and none of them is answered. Whether
        // they took effect is found out by asking through focus() and stacking().
        xcb_flush(m_connection);
    }
    ~Cover() { xcb_disconnect(m_connection); }

    xcb_window_t window() const { return m_window; }

    xcb_window_t focus() const
    {
        auto *reply = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const xcb_window_t focused = reply ? reply->focus : xcb_window_t(XCB_NONE);
        // Replies are allocated by xcb and freed by the caller. Freeing a null reply does nothing.
        std::free(reply);
        return focused;
    }

    // The root's children from the bottom to the top.
    QList<xcb_window_t> stacking() const
    {
        QList<xcb_window_t> out;
        auto *reply = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!reply)
            return out;
        const xcb_window_t *children = xcb_query_tree_children(reply);
        for (int i = 0; i < xcb_query_tree_children_length(reply); ++i)
            out << children[i];
        std::free(reply);
        return out;
    }

    // Whether `window` is above the cover.
    bool above(xcb_window_t window) const
    {
        const QList<xcb_window_t> order = stacking();
        // indexOf() gives -1 for a missing window. With the order A, cover, B, the window B is
        // above (2 > 1) and A is not (0 > 1). An absent cover would make 0 > -1 true, which is why
        // its presence is checked as well.
        return order.indexOf(window) > order.indexOf(m_window) && order.contains(m_window);
    }

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
};

} // namespace

// A zone is switched on first, so that the checks at the end can show that the second start left
// both the playing zone and the window's identity alone.
TEST_P(RemoteControl, SecondStartBringsTheWindowForwardOverTheBusAndEnds)
{
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.start()) << desktop.error.toStdString();
    ASSERT_TRUE(desktop.startProgram()) << desktop.error.toStdString();
    expectOutcome(desktop.command({QStringLiteral("--toggle-zone"), desktop.living.name}), 0, {});
    ASSERT_TRUE(waitFor([&] { return desktop.defaultSink() == kAggregate; }));
    const std::optional<xcb_window_t> window = desktop.window();
    ASSERT_TRUE(window);

    Cover cover(desktop.x.display());
    // The window must really be behind and without focus before the second start. Otherwise the
    // check for it coming forward could pass without anything having happened.
    ASSERT_TRUE(waitFor([&] { return !cover.above(*window) && cover.focus() == cover.window(); }));

    auto second = desktop.launch();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0) << second->readAll().toStdString();
    EXPECT_TRUE(waitFor([&] { return cover.above(*window) && cover.focus() == *window; }))
        << "focus " << cover.focus() << ", window " << *window << ", cover " << cover.window() << " above "
        << cover.above(*window) << desktop.app->readAll().toStdString();

    // The one program goes on as it was, with its one window.
    EXPECT_EQ(desktop.app->state(), QProcess::Running);
    // Equal ids mean the same window, and since window() accepts only a single match, no second
    // one was opened.
    EXPECT_EQ(desktop.window(), window);
    EXPECT_EQ(desktop.defaultSink().toStdString(), kAggregate.toStdString());
    expectOutcome(desktop.command({QStringLiteral("--status")}), 0,
                  QStringLiteral("aktiv\tWohnzimmer\t") + idText(desktop.living) + QLatin1Char('\n'));
    EXPECT_FALSE(QFile::exists(desktop.home.filePath(QStringLiteral("run/orvalune.lock"))));

    EXPECT_TRUE(desktop.quitProgram()) << desktop.app->readAll().toStdString();
    EXPECT_EQ(desktop.defaultSink().toStdString(), "speaker");
    EXPECT_FALSE(desktop.aggregateLeft());
}

// The window opens before the sound server has answered; a zone asked for meanwhile waits for
// the devices, bounded as the start's wait for the server is.
TEST_P(RemoteControl, ZoneAskedForBeforeTheServerAnsweredTheStartWaitsForItsDevices)
{
    struct Case {
        const char *name;
        bool answers;
        int exitCode;
        const char *err;
    };
    // The first case thaws the server while the command waits and expects success. The second
    // leaves it frozen until the command has given up with exit code 1 and the message for a zone
    // without devices.
    const Case cases[] = {
        {"server answers soon", true, 0, ""},
        {"server never answers", false, 1,
         "Die Zone „Küche“ ist gerade nicht verfügbar: keines ihrer Geräte ist angeschlossen.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop(GetParam());
        ASSERT_TRUE(desktop.start()) << desktop.error.toStdString();
        // Only after start(), which itself talks to the sound server through pactl.
        desktop.pulse.freeze();
        desktop.app = desktop.launch();
        ASSERT_TRUE(desktop.app->waitForStarted(5000));
        ASSERT_TRUE(waitFor([&] { return desktop.window().has_value(); }))
            << "no window while the server is silent: " << desktop.app->readAll().toStdString();

        // Run by hand and not through command(), which would return only after the end: the test
        // has to thaw the server while this command is still waiting.
        QProcess zoneOn;
        zoneOn.setProcessEnvironment(desktop.environment(false));
        zoneOn.start(QStringLiteral(ORVALUNE_BINARY), {QStringLiteral("--zone-on"), desktop.kitchen.name});
        ASSERT_TRUE(zoneOn.waitForStarted(5000));
        // Still waiting: the devices are not in yet.
        EXPECT_FALSE(zoneOn.waitForFinished(300));
        if (c.answers)
            desktop.pulse.thaw();
        ASSERT_TRUE(zoneOn.waitForFinished(20000));
        // In the silent case the server has to answer again before the default output can be read.
        // In the other case it is already running.
        desktop.pulse.thaw();
        EXPECT_EQ(zoneOn.exitCode(), c.exitCode);
        EXPECT_EQ(QString::fromUtf8(zoneOn.readAllStandardError()).toStdString(), std::string(c.err));
        if (c.answers) {
            EXPECT_TRUE(waitFor([&] { return desktop.defaultSink() == kAggregate; }))
                << desktop.defaultSink().toStdString();
            expectOutcome(desktop.command({QStringLiteral("--status")}), 0,
                          QStringLiteral("aktiv\tKüche\t") + idText(desktop.kitchen) + QLatin1Char('\n'));
        } else {
            EXPECT_EQ(desktop.defaultSink().toStdString(), "speaker");
        }
        EXPECT_TRUE(desktop.quitProgram()) << desktop.app->readAll().toStdString();
        EXPECT_EQ(desktop.defaultSink().toStdString(), "speaker");
        EXPECT_FALSE(desktop.aggregateLeft());
    }
}

// Quitting while the server has not answered yet ends at once and leaves the server as it was.
TEST_P(RemoteControl, QuitBeforeTheServerAnsweredEndsCleanly)
{
    Desktop desktop(GetParam());
    ASSERT_TRUE(desktop.start()) << desktop.error.toStdString();
    desktop.pulse.freeze();
    desktop.app = desktop.launch();
    ASSERT_TRUE(desktop.app->waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return desktop.window().has_value(); }));
    // A hot key or a zone asked for now is dropped with the rest at the quit.
    QProcess zoneOn;
    // This request is still pending when the program is told to quit, so the quit has to end it
    // too.
    zoneOn.setProcessEnvironment(desktop.environment(false));
    zoneOn.start(QStringLiteral(ORVALUNE_BINARY), {QStringLiteral("--zone-on"), desktop.living.name});
    ASSERT_TRUE(zoneOn.waitForStarted(5000));
    EXPECT_FALSE(zoneOn.waitForFinished(300));
    EXPECT_TRUE(desktop.quitProgram()) << desktop.app->readAll().toStdString();
    ASSERT_TRUE(zoneOn.waitForFinished(20000));
    // Only failure is demanded, not a particular code or message.
    EXPECT_NE(zoneOn.exitCode(), 0);
    // The quit above had to succeed against a silent server. The thaw comes now because the two
    // checks below have to ask that server.
    desktop.pulse.thaw();
    EXPECT_EQ(desktop.defaultSink().toStdString(), "speaker");
    EXPECT_FALSE(desktop.aggregateLeft());
}

// Each test above runs once per sound server, so the four tests make eight runs, told apart by the
// server's name.
INSTANTIATE_TEST_SUITE_P(Servers, RemoteControl, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());

#include "RemoteControlTest.moc"
