// The real program on a private sound server and a private X server: a zone switched on by its
// hot key, a second start, and every way the process can be ended.

#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

#include "ProgramTestSupport.h"
#include "PulseFixture.h"
#include "XvfbServer.h"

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
#include <cstring>
#include <functional>

namespace {

using programtest::device;
using programtest::kAggregate;
using programtest::waitFor;

// A private sound server with two sinks, an X server and a home directory for one run of the
// program. In the test the launched process is declared after it and so is destroyed first, while
// the servers are still there.
struct Session {
    explicit Session(SoundServer server)
        : pulse(server,
                {device(QStringLiteral("speaker"), QStringLiteral("USB Speaker"), QStringLiteral("usb")),
                 device(QStringLiteral("tv"), QStringLiteral("Living Room TV"), {})})
    {
    }

    PulseFixture pulse;
    XvfbServer x;
    QTemporaryDir home;
    QString error;

    // Prepares all that the program reads at its start, so it has to come before launch(). The
    // default sink is set to "speaker" so that the test knows which one must be back at the end.
    bool start()
    {
        if (!pulse.ok()) {
            error = pulse.error();
            return false;
        }
        if (!x.start(&error))
            return false;
        QDir(home.path()).mkpath(QStringLiteral("config/Orvalune"));
        QDir(home.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speaker")});
        // One zone over both sinks, on Control-Option-Space.
        SettingsPreferences preferences(home.filePath(QStringLiteral("config/Orvalune/Orvalune.conf")));
        // Written through the program's own preferences and zone code, into the file it finds by
        // way of XDG_CONFIG_HOME.
        Zone zone(QStringLiteral("Alle"), {QStringLiteral("speaker"), QStringLiteral("tv")});
        // Has to stay the combination that the test presses through xdotool as ctrl+alt+space.
        zone.hotKey = HotKeyCombo{49, 0x1800, QStringLiteral("⌃⌥Space")};
        return preferences.setData(QStringLiteral("orvalune.zones.v1"), encodeZones({zone}));
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), x.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.server());
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        // Keeps the program from being handed the bus of the desktop the tests run on.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }

    // Returns without waiting, and the caller owns the process: a running program lives as long as
    // the pointer, since QProcess kills its child when destroyed. A startup id is passed in the
    // variable that launchers use for it.
    std::unique_ptr<QProcess> launch(const QByteArray &startupId = {}) const
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = environment();
        if (!startupId.isEmpty())
            env.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QString::fromUtf8(startupId));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral(ORVALUNE_BINARY), {});
        return process;
    }

    // Gives the tool's exit code, or -1 if it could not start or took longer than 5 seconds. A
    // search that finds no window exits with a nonzero code, which lets the caller poll for one.
    int xdotool(const QStringList &arguments, QByteArray *output = nullptr) const
    {
        QProcess tool;
        tool.setProcessEnvironment(environment());
        tool.start(QStringLiteral("xdotool"), arguments);
        if (!tool.waitForFinished(5000))
            return -1;
        if (output)
            *output = tool.readAllStandardOutput();
        return tool.exitCode();
    }

    QString defaultSink() const { return pulse.defaultSink(); }
    // Looks at the modules as well as the sinks, because a module that names the multi-output in
    // its arguments could stay loaded without such a sink being listed.
    bool aggregateLeft() const
    {
        if (pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                .contains(kAggregate))
            return true;
        for (const auto &module : pulse.modules())
            if (module.arguments.contains(kAggregate))
                return true;
        return false;
    }
};

// Collects the startup-notification messages sent to the root window, as a launcher does.
class StartupListener {
public:
    explicit StartupListener(const QString &display)
    {
        m_connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        // Startup messages are sent to the root window with this event mask, so only clients that
        // selected property changes there receive them.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        // The first piece of a message has the BEGIN type and the following ones the other, which
        // is how messages() tells a new text from a continued one. Waiting for these replies also
        // pushes out the mask request before them, so the server is already delivering when the
        // constructor returns.
        m_begin = atom("_NET_STARTUP_INFO_BEGIN");
        m_more = atom("_NET_STARTUP_INFO");
    }
    // xcb_connect returns an object even when connecting failed, and that too has to be released
    // this way.
    ~StartupListener() { xcb_disconnect(m_connection); }

    // The messages received so far, each complete up to its terminating zero.
    QList<QByteArray> messages()
    {
        // Takes what has arrived without blocking, so the caller has to poll. xcb allocates each
        // event with malloc, hence the free() at the end of the loop.
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            // Events sent by another client carry the top bit, so a client message arrives as 161
            // instead of 33; the mask takes the bit off.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (message->type == m_begin)
                    m_partial.clear();
                if (message->type == m_begin || message->type == m_more) {
                    // Each event carries 20 bytes. The 36 characters expected by the test below
                    // need two: the first has no zero and is added whole, the second has its zero
                    // at index 16, adds 16 characters and completes the text.
                    const QByteArray piece(reinterpret_cast<const char *>(message->data.data8), 20);
                    const qsizetype end = piece.indexOf('\0');
                    m_partial += end < 0 ? piece : piece.left(end);
                    if (end >= 0)
                        m_done << m_partial;
                }
            }
            std::free(event);
        }
        // Finished messages stay in the list, so a later call returns them again, and the test can
        // wait for the first and then compare the whole list.
        return m_done;
    }

private:
    // The 0 asks the server to create the atom if it does not exist yet, so listener and sender
    // get the same one whichever comes first. A failed request gives XCB_ATOM_NONE.
    xcb_atom_t atom(const char *name)
    {
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_atom_t m_begin = 0, m_more = 0;
    QByteArray m_partial;
    QList<QByteArray> m_done;
};

class OrvaluneProcess : public ::testing::TestWithParam<SoundServer> {};

struct Ending {
    const char *name;
    int signal; // 0: the X server goes away, as at the end of the session
};

} // namespace

// Each way of ending gets its own session, so nothing left by one round can hide a failure in the
// next. The program must first have made the multi-output the default sink; only then does finding
// "speaker" again show that it was restored.
TEST_P(OrvaluneProcess, EveryWayOfEndingRestoresTheOutputAndLeavesNoMultiOutput)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    for (const Ending ending :
         {Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT}, Ending{"SIGHUP", SIGHUP}, Ending{"X server ends", 0}}) {
        SCOPED_TRACE(ending.name);
        Session session(GetParam());
        ASSERT_TRUE(session.start()) << session.error.toStdString();
        auto app = session.launch();
        ASSERT_TRUE(app->waitForStarted(5000));

        // The window is up once the model is built and the zone's hot key is grabbed.
        ASSERT_TRUE(waitFor([&] {
            return session.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    QStringLiteral("^Orvalune$")})
                == 0;
        })) << app->readAll().toStdString();
        ASSERT_EQ(session.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+space")}), 0);
        ASSERT_TRUE(waitFor([&] { return session.defaultSink() == kAggregate; }))
            << "default: " << session.defaultSink().toStdString() << "\n"
            << app->readAll().toStdString();

        if (ending.signal == SIGTERM) {
            // A second start only brings the running one forward; it changes nothing, and it
            // ends the launcher's busy feedback, since it shows no window of its own.
            StartupListener launcher(session.x.display());
            // The listener above has to exist before this start, since X does not keep events for
            // clients that select them later. The quotes in the id test the escaping: each must
            // come back with a backslash before it.
            auto second = session.launch("launcher-7 \"x\"_TIME42");
            ASSERT_TRUE(second->waitForFinished(20000));
            EXPECT_TRUE(waitFor([&] { return !launcher.messages().isEmpty(); }));
            // Exactly one message, and it is the one that ends the feedback.
            EXPECT_EQ(launcher.messages(), QList<QByteArray>{"remove: ID=\"launcher-7 \\\"x\\\"_TIME42\""});
            EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(second->exitCode(), 0) << second->readAll().toStdString();
            EXPECT_EQ(app->state(), QProcess::Running);
            EXPECT_EQ(session.defaultSink().toStdString(), kAggregate.toStdString());
        }

        // Signal 0 would only ask whether the process exists, so that value is free to stand for
        // the X server.
        if (ending.signal)
            ::kill(pid_t(app->processId()), ending.signal);
        else
            session.x.stop();
        // Generous: a sanitizer build checks the whole heap on the way out.
        ASSERT_TRUE(app->waitForFinished(30000));
        // A program that the signal killed outright would report CrashExit here, so this shows
        // that it went through its own shutdown.
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << app->readAll().toStdString();
        EXPECT_EQ(session.defaultSink().toStdString(), "speaker");
        // Checked once and without waiting: the process has ended, so whatever it left behind
        // would stay.
        EXPECT_FALSE(session.aggregateLeft());
    }
}

// Every ending is tried on both server kinds.
INSTANTIATE_TEST_SUITE_P(Servers, OrvaluneProcess, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
