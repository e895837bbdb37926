/*
 * Runs a private desktop portal for tests: a session bus, a scripted back end and the real
 * xdg-desktop-portal, with their files in a temporary directory. start() brings them up in that
 * order and waits for each, because each one needs those before it. A control connection, named
 * after the object's address, is shared by the readiness checks, by tell() and by record(), so
 * these work only after start() has succeeded. The destructor closes that connection and stops the
 * processes, the bus last.
 */
#include "PortalDesktop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <functional>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Passed to the back end as the bus name to own and written into its .portal file; the two must
// agree.
const QString kBackendName = QStringLiteral("org.freedesktop.impl.portal.desktop.orvalunetest");
const QString kDesktopName = QStringLiteral("OrvaluneTest");

// Polls every 20 ms and blocks the thread meanwhile. A condition that itself blocks, such as a
// D-Bus call, can stretch the wait beyond the timeout.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(20);
    }
    // One last look, in case the condition came true during the final sleep.
    return condition();
}

// The file is closed on return, so a process started next finds the full text.
bool writeFile(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

// The address keeps the connections of two desktops in one test process apart.
QString controlName(const PortalDesktop *desktop)
{
    return QStringLiteral("portal-desktop-control-%1").arg(quintptr(desktop));
}

} // namespace

PortalDesktop::PortalDesktop() = default;

PortalDesktop::~PortalDesktop()
{
    QDBusConnection::disconnectFromBus(controlName(this));
    // Goes backwards through the start order, so the portal and the back end end while their bus
    // is still there.
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
        QProcess &process = **it;
        // A process that is not running has the id 0, and kill(0, ...) would signal the test's own
        // process group.
        if (process.state() == QProcess::NotRunning)
            continue;
        ::kill(pid_t(process.processId()), SIGTERM);
        // Five seconds to end by itself, then SIGKILL. The wait after that reaps the process
        // before its QProcess is destroyed.
        if (!process.waitForFinished(5000)) {
            ::kill(pid_t(process.processId()), SIGKILL);
            process.waitForFinished(5000);
        }
    }
}

// Returns the reason why the portal cannot run here, or an empty string if nothing is lacking.
QString PortalDesktop::missing()
{
    if (!QFileInfo(QStringLiteral(ORVALUNE_XDG_DESKTOP_PORTAL)).isExecutable())
        return QStringLiteral("xdg-desktop-portal is not installed");
    QProcess probe;
    // Tries the imports in the same interpreter that later runs the back end, as another Python
    // might have other modules.
    probe.start(
        QStringLiteral(ORVALUNE_PORTAL_PYTHON),
        {QStringLiteral("-c"), QStringLiteral("import dbus, dbus.mainloop.glib; from gi.repository import GLib")});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return QStringLiteral("python3-dbus or python3-gi is not installed");
    return {};
}

// Reads m_busAddress, so it must be called after start() has set the address.
QProcessEnvironment PortalDesktop::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), kDesktopName);
    // GTK would start an accessibility bus of its own on ours.
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    // A value inherited from the caller would point at other back ends; start() sets its own for
    // the portal process alone.
    env.remove(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"));
    return env;
}

// m_processes owns the process. The call returns without waiting for the program to come up, so
// callers have to poll for its effect.
QProcess *PortalDesktop::spawn(const QString &program, const QStringList &arguments, const QString &logName,
                               const QProcessEnvironment &env)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(m_dir.path());
    // Error output goes into the same log file, which log() reads back.
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(m_dir.filePath(logName + QStringLiteral(".log")));
    const pid_t parent = ::getpid();
    // Runs in the child before the program is loaded. The death signal keeps a crashed test from
    // leaving daemons behind; Linux sends it when the thread that started the child ends, so that
    // thread must outlive the desktop.
    process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no signal would come; a changed parent id
        // reveals that case.
        if (::getppid() != parent)
            ::_exit(1);
    });
    process->start(program, arguments);
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

bool PortalDesktop::nameOwned(const QString &name) const
{
    const QDBusConnection bus(controlName(this));
    // interface() is null without a connection, so the order of the two tests matters.
    return bus.isConnected() && bus.interface()->isServiceRegistered(name).value();
}

// On failure writes the reason and the logs collected so far to error, which must not be null.
// Processes already started keep running until the destructor.
bool PortalDesktop::start(QString *error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    QDir(m_dir.path()).mkpath(QStringLiteral("run"));
    QDir(m_dir.path()).mkpath(QStringLiteral("portals"));
    // A runtime directory is meant to be open to its owner only, mode 0700.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // A bus that starts no services of its own: only what runs here is on it.
    m_busAddress = QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("run/bus"));
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    writeFile(config,
              QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>%1</listen><auth>EXTERNAL</auth>\n"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                  .arg(m_busAddress));
    // With --nofork the daemon stays the direct child, so the process id kept here is the one to
    // signal later.
    spawn(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork")},
          QStringLiteral("dbus-daemon"), environment());
    const bool busUp = waitFor([&] {
        // Qt hands back an existing connection of the same name, even a failed one, so each try
        // has to drop the last.
        QDBusConnection::disconnectFromBus(controlName(this));
        return QDBusConnection::connectToBus(m_busAddress, controlName(this)).isConnected();
    });
    if (!busUp) {
        *error = QStringLiteral("the session bus did not come up\n") + log();
        return false;
    }

    spawn(QStringLiteral(ORVALUNE_PORTAL_PYTHON), {QStringLiteral(ORVALUNE_PORTAL_BACKEND), kBackendName},
          QStringLiteral("backend"), environment());
    // The bus starts no services on demand, so the back end has to be present before the portal
    // looks for it.
    if (!waitFor([&] { return nameOwned(kBackendName); })) {
        *error = QStringLiteral("the test back end did not come up\n") + log();
        return false;
    }

    // The front end reads the back ends' descriptions from XDG_DESKTOP_PORTAL_DIR and takes the
    // one whose UseIn names a desktop of XDG_CURRENT_DESKTOP.
    writeFile(m_dir.filePath(QStringLiteral("portals/orvalunetest.portal")),
              QStringLiteral("[portal]\nDBusName=%1\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\n"
                             "UseIn=%2\n")
                  .arg(kBackendName, kDesktopName));
    QProcessEnvironment portalEnv = environment();
    portalEnv.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), m_dir.filePath(QStringLiteral("portals")));
    spawn(QStringLiteral(ORVALUNE_XDG_DESKTOP_PORTAL), {QStringLiteral("--verbose")}, QStringLiteral("portal"),
          portalEnv);
    // Owning the name is not enough: the portal is ready once it answers for the version of
    // GlobalShortcuts, which shows that the interface is offered.
    const bool portalUp = waitFor([&] {
        if (!nameOwned(QStringLiteral("org.freedesktop.portal.Desktop")))
            return false;
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.portal.GlobalShortcuts") << QStringLiteral("version");
        const QDBusMessage reply = QDBusConnection(controlName(this)).call(get, QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage;
    });
    if (!portalUp) {
        *error = QStringLiteral("the portal does not offer global shortcuts\n") + log();
        return false;
    }
    return true;
}

// Opens a further connection to the private bus. Names must differ between clients, and the caller
// closes the connection, since the destructor drops only the control one.
QDBusConnection PortalDesktop::connect(const QString &name) const
{
    return QDBusConnection::connectToBus(m_busAddress, name);
}

// Calls a method of the test back end and blocks for up to five seconds. An error reply and a
// timeout both give false.
bool PortalDesktop::tell(const QString &method, const QVariantList &arguments) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(kBackendName, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.orvalune.test.Backend"), method);
    call.setArguments(arguments);
    return QDBusConnection(controlName(this)).call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// The back end answers with JSON text in its first argument. A failed call or text that is not a
// JSON object gives an empty object.
QJsonObject PortalDesktop::record() const
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kBackendName, QStringLiteral("/org/freedesktop/portal/desktop"),
                                       QStringLiteral("org.orvalune.test.Backend"), QStringLiteral("Record"));
    const QDBusMessage reply = QDBusConnection(controlName(this)).call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return QJsonDocument::fromJson(reply.arguments().first().toString().toUtf8()).object();
}

QString PortalDesktop::log() const
{
    QString text;
    // These names must match the log names given to spawn(). A file that does not exist yet is
    // skipped, so this works at any stage of start().
    for (const char *name : {"dbus-daemon", "backend", "portal"}) {
        QFile file(m_dir.filePath(QString::fromLatin1(name) + QStringLiteral(".log")));
        if (file.open(QIODevice::ReadOnly))
            text += QStringLiteral("== %1 ==\n").arg(QString::fromLatin1(name)) + QString::fromUtf8(file.readAll());
    }
    return text;
}
