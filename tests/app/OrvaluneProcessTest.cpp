// The real program on a private sound server and a private X server: a zone switched on by its
// hot key, a second start, and every way the process can be ended.

#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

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

#include <csignal>
#include <functional>

namespace {

const QString kAggregate = QStringLiteral("org.orvalune.Orvalune.multioutput");

bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

PulseFixture::Device device(const QString &name, const QString &description, const QString &bus)
{
    PulseFixture::Device d;
    d.name = name;
    d.description = description;
    d.bus = bus;
    return d;
}

struct Session {
    PulseFixture pulse{{device(QStringLiteral("speaker"), QStringLiteral("USB Speaker"), QStringLiteral("usb")),
                        device(QStringLiteral("tv"), QStringLiteral("Living Room TV"), {})}};
    XvfbServer x;
    QTemporaryDir home;
    QString error;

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
        Zone zone(QStringLiteral("Alle"), {QStringLiteral("speaker"), QStringLiteral("tv")});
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
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }

    std::unique_ptr<QProcess> launch() const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral(ORVALUNE_BINARY), {});
        return process;
    }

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
    bool aggregateLeft() const
    {
        if (pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).contains(kAggregate))
            return true;
        for (const auto &module : pulse.modules())
            if (module.arguments.contains(kAggregate))
                return true;
        return false;
    }
};

struct Ending {
    const char *name;
    int signal; // 0: the X server goes away, as at the end of the session
};

} // namespace

TEST(OrvaluneProcess, EveryWayOfEndingRestoresTheOutputAndLeavesNoMultiOutput)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    for (const Ending ending : {Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT}, Ending{"SIGHUP", SIGHUP},
                                Ending{"X server ends", 0}}) {
        SCOPED_TRACE(ending.name);
        Session session;
        ASSERT_TRUE(session.start()) << session.error.toStdString();
        auto app = session.launch();
        ASSERT_TRUE(app->waitForStarted(5000));

        // The window is up once the model is built and the zone's hot key is grabbed.
        ASSERT_TRUE(waitFor([&] {
            return session.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    QStringLiteral("^Orvalune$")}) == 0;
        })) << app->readAll().toStdString();
        ASSERT_EQ(session.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+space")}), 0);
        ASSERT_TRUE(waitFor([&] { return session.defaultSink() == kAggregate; }))
            << "default: " << session.defaultSink().toStdString() << "\n" << app->readAll().toStdString();

        if (ending.signal == SIGTERM) {
            // A second start only brings the running one forward; it changes nothing.
            auto second = session.launch();
            ASSERT_TRUE(second->waitForFinished(20000));
            EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(second->exitCode(), 0) << second->readAll().toStdString();
            EXPECT_EQ(app->state(), QProcess::Running);
            EXPECT_EQ(session.defaultSink().toStdString(), kAggregate.toStdString());
        }

        if (ending.signal)
            ::kill(pid_t(app->processId()), ending.signal);
        else
            session.x.stop();
        // Generous: a sanitizer build checks the whole heap on the way out.
        ASSERT_TRUE(app->waitForFinished(30000));
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << app->readAll().toStdString();
        EXPECT_EQ(session.defaultSink().toStdString(), "speaker");
        EXPECT_FALSE(session.aggregateLeft());
    }
}
