// The real window as a screen reader sees it: the program on a private sound server, X server,
// session bus and accessibility bus, its tree walked over AT-SPI by accessible_tree.py.

#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

#include "PulseFixture.h"
#include "XvfbServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Upper bound for each wait on something starting. The waits return as soon as their condition
// holds, so a generous value costs time only when a test fails.
constexpr int kStartMs = 20000;
// Used twice in Processes::stop, after SIGTERM and again after the kill, so one stubborn process
// can hold up the end of a test for about 10 s.
constexpr int kStopMs = 5000;

// Serves both as the sink's description and as a --device argument of the tree walk, so the two
// texts cannot drift apart.
const QString kLongName = QStringLiteral("Family 17h (Models 10h-1fh) HD Audio Controller Digital Stereo (HDMI 2)");

PulseFixture::Device device(const QString &name, const QString &description, const QString &bus,
                            const QString &formFactor)
{
    PulseFixture::Device d;
    d.name = name;
    d.description = description;
    d.bus = bus;
    d.formFactor = formFactor;
    return d;
}

// An HDMI output with the description such a card really has.
PulseFixture::Device hdmi()
{
    PulseFixture::Device d = device(QStringLiteral("hdmi"), kLongName, QStringLiteral("pci"), QStringLiteral("tv"));
    d.properties.insert(QStringLiteral("device.profile.name"), QStringLiteral("hdmi-stereo"));
    return d;
}

// Polls without running an event loop, so a condition must not depend on signals or queued events
// in this process. The timeout is checked only between calls: a condition that itself blocks for 5
// s, as dbusSend can, may stretch a 20 s wait to about 30 s.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = kStartMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(20);
    }
    // One last look after the deadline, since the condition may have come true during the final
    // sleep.
    return condition();
}

// The session's helpers and the program, each stopped by its process id when the test ends,
// and killed with the test process should it die first.
class Processes {
public:
    // The directory must exist before the first start(), because the children's log files are
    // opened in it.
    explicit Processes(QString logDir) : m_logDir(std::move(logDir)) {}
    ~Processes()
    {
        // Newest first, so that the program goes before the registry, the launcher and the session
        // bus it talks to.
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
            stop(*it->get());
    }

    // Returns without waiting for the program to run, so callers wait for the effect they need.
    // The pointer stays owned by this object and is valid until it is destroyed.
    QProcess *start(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
                    const QString &logName)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setStandardOutputFile(m_logDir + QLatin1Char('/') + logName);
        // Append, because this opens the same file a second time and must not truncate it.
        process->setStandardErrorFile(m_logDir + QLatin1Char('/') + logName, QIODevice::Append);
        // Taken before the fork: inside the modifier, getpid() would give the child's own id.
        const pid_t parent = ::getpid();
        // Runs in the child between fork and exec, so only async-signal-safe calls belong here.
        // The death signal setting survives the exec.
        process->setChildProcessModifier([parent] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal comes only for a parent that dies after prctl. If the test process
            // ended before that, the child already has another parent and leaves by itself.
            if (::getppid() != parent)
                ::_exit(1);
        });
        process->start(program, arguments);
        m_children.push_back(std::move(process));
        return m_children.back().get();
    }

    // Also stops what the process started and left behind (the launcher's accessibility bus).
    static void stop(QProcess &process)
    {
        // A process that is not running has the process id 0, and kill(0, SIGTERM) would signal
        // the test's own process group.
        if (process.state() == QProcess::NotRunning)
            return;
        const qint64 pid = process.processId();
        QList<std::pair<qint64, QByteArray>> children;
        // Read before the signal, because children of an ended process move to another parent and
        // no longer appear here. The kernel lists only direct children of the main thread,
        // separated by spaces: "812 815 " splits into 812, 815 and an empty piece, which converts
        // to 0 and is skipped.
        QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
        if (list.open(QIODevice::ReadOnly))
            for (const QByteArray &child : list.readAll().split(' '))
                if (const qint64 id = child.trimmed().toLongLong())
                    children.append({id, commandLine(id)});
        ::kill(pid_t(pid), SIGTERM);
        if (!process.waitForFinished(kStopMs)) {
            process.kill();
            process.waitForFinished(kStopMs);
        }
        // By now a child may have ended and its id may belong to another process, so only an id
        // whose command line is unchanged is signalled. An empty command line would also match a
        // process that is gone, hence the first check.
        for (const auto &[id, command] : children)
            if (!command.isEmpty() && commandLine(id) == command)
                ::kill(pid_t(id), SIGTERM);
    }

    // Only the last 4000 characters, to keep failure messages readable; empty if the file cannot
    // be opened.
    QString log(const QString &logName) const
    {
        QFile file(m_logDir + QLatin1Char('/') + logName);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).right(4000) : QString();
    }

private:
    // The raw arguments, separated by NUL bytes, good enough for comparing. Empty for a process
    // that has gone or is a zombie.
    static QByteArray commandLine(qint64 pid)
    {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString m_logDir;
    // Held by pointer so that the addresses handed out by start() survive the growth of the
    // vector.
    std::vector<std::unique_ptr<QProcess>> m_children;
};

class AccessibleWindow : public ::testing::Test {
protected:
    // The sink names return as the device UIDs of the zone stored in start(), and the descriptions
    // as the --device arguments of the test; change them together.
    AccessibleWindow()
        : pulse(SoundServer::PulseAudio,
                {device(QStringLiteral("bt_speaker"), QStringLiteral("Bluetooth-Lautsprecher"),
                        QStringLiteral("bluetooth"), QStringLiteral("speaker")),
                 device(QStringLiteral("usb_headset"), QStringLiteral("USB-Headset"), QStringLiteral("usb"),
                        QStringLiteral("headset")),
                 hdmi()}),
          processes(home.path())
    {
    }

    // The value of a D-Bus call made with dbus-send on the given bus, or empty.
    QString dbusSend(const QString &bus, const QStringList &call) const
    {
        // A bus that is not up yet and a failed call both give an empty text, which lets
        // startBuses poll with this.
        QProcess send;
        send.start(QStringLiteral("dbus-send"),
                   QStringList{QStringLiteral("--bus=") + bus, QStringLiteral("--print-reply=literal")} + call);
        if (!send.waitForFinished(5000) || send.exitCode() != 0)
            return {};
        return QString::fromUtf8(send.readAllStandardOutput()).trimmed();
    }

    // A session bus with the accessibility bus on it, as a desktop session starts them: the
    // launcher answers org.a11y.Bus.GetAddress, the registry owns its name on the bus it names.
    bool startBuses(QString *error)
    {
        const QString runtime = home.filePath(QStringLiteral("run"));
        QDir().mkpath(runtime);
        // Access for the owner alone, as the XDG rules demand of a runtime directory.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        sessionBus = QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("DISPLAY"), x.display());
        // Inherited addresses would lead the helpers to the buses of the desktop the test runs on.
        env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // With --nofork the daemon stays our direct child, so its process id is the one stop()
        // signals.
        processes.start(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--session"), QStringLiteral("--address=") + sessionBus,
                         QStringLiteral("--nofork"), QStringLiteral("--print-address")},
                        env, QStringLiteral("session-bus.log"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus);
        // An answered call proves that the bus accepts connections, which the mere presence of its
        // socket would not.
        if (!waitFor([&] {
                return !dbusSend(sessionBus,
                                 {QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                                  QStringLiteral("org.freedesktop.DBus.GetId")})
                            .isEmpty();
            })) {
            *error =
                QStringLiteral("the session bus did not start: ") + processes.log(QStringLiteral("session-bus.log"));
            return false;
        }

        processes.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")},
                        env, QStringLiteral("at-spi-bus-launcher.log"));
        if (!waitFor([&] {
                // The poll keeps the address as it goes: once the wait succeeds, a11yBus is the
                // address used below.
                a11yBus = dbusSend(sessionBus,
                                   {QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                    QStringLiteral("org.a11y.Bus.GetAddress")});
                return !a11yBus.isEmpty();
            })) {
            *error = QStringLiteral("the accessibility bus did not start: ")
                + processes.log(QStringLiteral("at-spi-bus-launcher.log"));
            return false;
        }

        // Started here rather than activated by the accessibility bus, so that it is ours to stop.
        QProcessEnvironment registryEnv = env;
        registryEnv.insert(QStringLiteral("AT_SPI_BUS_ADDRESS"), a11yBus);
        processes.start(QStringLiteral("/usr/libexec/at-spi2-registryd"), {}, registryEnv,
                        QStringLiteral("at-spi2-registryd.log"));
        // Waits until the registry owns its name, not just until it runs. Only the end of the
        // reply is compared, so a type word ahead of the value does no harm.
        if (!waitFor([&] {
                return dbusSend(a11yBus,
                                {QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                                 QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                                 QStringLiteral("string:org.a11y.atspi.Registry")})
                    .endsWith(QLatin1String("true"));
            })) {
            *error = QStringLiteral("the accessibility registry did not start: ")
                + processes.log(QStringLiteral("at-spi2-registryd.log"));
            return false;
        }
        // Everything else finds the bus as desktop clients do: by asking the session bus.
        env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        // The base for both the program and the walking script, so that they meet on the same
        // buses.
        busEnvironment = env;
        return true;
    }

    // Each step needs the ones before it. The zone is written before the program starts because
    // ZoneStore loads its list once, on construction. Success means only that the process runs;
    // its window may not be there yet.
    bool start(QString *error)
    {
        if (!pulse.ok()) {
            *error = pulse.error();
            return false;
        }
        // The X server comes first, since startBuses puts its display into the environment.
        if (!x.start(error) || !startBuses(error))
            return false;
        QDir(home.path()).mkpath(QStringLiteral("config/Orvalune"));
        // This lies under the directory given to the program as XDG_CONFIG_HOME below; the two
        // paths belong together.
        SettingsPreferences preferences(home.filePath(QStringLiteral("config/Orvalune/Orvalune.conf")));
        Zone zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("bt_speaker"), QStringLiteral("usb_headset")});
        // The literal text is not what gets stored: encodeZones writes displayText(), built from
        // the codes, and 0x1800 goes out as the number 6144.
        zone.hotKey = HotKeyCombo{49, 0x1800, QStringLiteral("⌃⌥Space")};
        // Must be the key ZoneStore reads, or the program would start without zones.
        if (!preferences.setData(QStringLiteral("orvalune.zones.v1"), encodeZones({zone}))) {
            *error = QStringLiteral("the zone could not be stored");
            return false;
        }

        QProcessEnvironment env = busEnvironment;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Makes Qt publish its accessibility tree although no screen reader has announced itself.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.server());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        app = processes.start(QStringLiteral(ORVALUNE_BINARY), {}, env, QStringLiteral("orvalune.log"));
        if (!app->waitForStarted(kStartMs)) {
            *error = QStringLiteral("orvalune did not start: ") + app->errorString();
            return false;
        }
        return true;
    }

    // The order of these members matters. They are destroyed from the bottom up, so the processes
    // stop while the X server, the sound server and the directory with their logs still exist.
    QTemporaryDir home;
    PulseFixture pulse;
    XvfbServer x;
    Processes processes;
    QString sessionBus;
    QString a11yBus;
    QProcessEnvironment busEnvironment;
    QProcess *app = nullptr;
};

} // namespace

// The checks on names, roles and actions are made by the script, which gets the expected devices
// and zone as arguments and reports through its exit code and output.
TEST_F(AccessibleWindow, EveryControlAndRowIsNamedWithAFittingRoleAndTheRowActionsShowInTheTree)
{
    QString error;
    ASSERT_TRUE(start(&error)) << error.toStdString();

    QProcess script;
    script.setProcessEnvironment(busEnvironment);
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral(ORVALUNE_ATSPI_PYTHON),
                 {QStringLiteral(ORVALUNE_ATSPI_SCRIPT), QStringLiteral("--device"),
                  QStringLiteral("Bluetooth-Lautsprecher"), QStringLiteral("--device"), QStringLiteral("USB-Headset"),
                  QStringLiteral("--device"), kLongName, QStringLiteral("--zone"), QStringLiteral("Wohnzimmer")});
    ASSERT_TRUE(script.waitForStarted(kStartMs)) << script.errorString().toStdString();
    // Up to five minutes. The result is asserted only after the output has been read, so a walk
    // that hangs still shows how far it got.
    const bool finished = script.waitForFinished(300000);
    if (!finished)
        Processes::stop(script);
    const QString output = QString::fromUtf8(script.readAll());
    ASSERT_TRUE(finished) << "the AT-SPI walk did not end:\n" << output.toStdString();
    EXPECT_EQ(script.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(script.exitCode(), 0) << output.toStdString() << "\n-- orvalune:\n"
                                    << processes.log(QStringLiteral("orvalune.log")).toStdString();
    EXPECT_EQ(app->state(), QProcess::Running) << processes.log(QStringLiteral("orvalune.log")).toStdString();
}
