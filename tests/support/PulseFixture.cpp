/*
 * Runs a private PulseAudio or PipeWire server in a temporary directory and drives it through
 * pactl. The constructor makes the directories, start() launches the daemons and waits until the
 * server answers, and then the devices and extra lines go in one pactl call at a time. The daemons
 * and pactl share environment(), so they all meet at the same private socket. The owner of the
 * pulse socket must stay last in m_children, because pid() and the freezing build on that. The
 * session bus sits apart in m_bus and survives restarts. A failed start leaves its reason and the
 * end of the logs in m_error.
 */
#include "PulseFixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// On PipeWire one such budget covers launching, answering and settling together; the session bus
// and each retried default get their own.
constexpr int startupTimeoutMs = 8000;
// Applied once to starting and once to finishing, so a stuck call can block for about 20 s.
constexpr int pactlTimeoutMs = 10000;
// Per child, once after the polite request and once more after the kill.
constexpr int stopTimeoutMs = 2000;

// A device "a" on bus "usb" with no description, at 48000 Hz and 2 channels, gives: sink_name=a
// norewinds=1 rate=48000 channels=2 sink_properties="device.description='a' device.bus=usb". The
// inner values take single quotes because the whole list stands in double ones, so neither kind
// belongs inside a value. Name, bus and form factor go in bare and must hold no spaces.
QString nullSinkArguments(const PulseFixture::Device &d)
{
    QStringList props;
    props << QStringLiteral("device.description='%1'").arg(d.description.isEmpty() ? d.name : d.description);
    if (!d.bus.isEmpty())
        props << QStringLiteral("device.bus=%1").arg(d.bus);
    if (!d.formFactor.isEmpty())
        props << QStringLiteral("device.form_factor=%1").arg(d.formFactor);
    for (auto it = d.properties.cbegin(); it != d.properties.cend(); ++it)
        props << QStringLiteral("%1='%2'").arg(it.key(), it.value());
    return QStringLiteral("sink_name=%1 norewinds=1 rate=%2 channels=%3 sink_properties=\"%4\"")
        .arg(d.name)
        .arg(d.rate)
        .arg(d.channels)
        .arg(props.join(QLatin1Char(' ')));
}

// One line of a PulseAudio start-up script as pactl arguments. Module arguments stay one piece,
// quotes and all, exactly as the daemon's script parser hands them to the module.
QStringList pactlArguments(const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1String("load-module "))) {
        // 12 is the length of "load-module " with its space. "load-module module-x a=1 b=2"
        // becomes three pieces, the last being "a=1 b=2".
        const QString rest = trimmed.mid(12).trimmed();
        const qsizetype space = rest.indexOf(QLatin1Char(' '));
        if (space < 0)
            return {QStringLiteral("load-module"), rest};
        return {QStringLiteral("load-module"), rest.left(space), rest.mid(space + 1).trimmed()};
    }
    // Other commands are cut at every space, so none of their arguments can contain one.
    return trimmed.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The key=value pairs of a module argument string; a value may be quoted with " or ' and keeps
// its quotes.
QList<std::pair<QString, QString>> moduleArguments(const QString &text)
{
    // A list rather than a map, so order and repeated keys survive. The text a='x y' b=2 gives (a,
    // 'x y') and (b, 2), the first value with its quotes.
    QList<std::pair<QString, QString>> out;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i].isSpace())
            ++i;
        const qsizetype keyStart = i;
        while (i < text.size() && text[i] != QLatin1Char('=') && !text[i].isSpace())
            ++i;
        const QString key = text.mid(keyStart, i - keyStart);
        QString value;
        if (i < text.size() && text[i] == QLatin1Char('=')) {
            const qsizetype valueStart = ++i;
            if (i < text.size() && (text[i] == QLatin1Char('"') || text[i] == QLatin1Char('\''))) {
                const QChar quote = text[i];
                i = text.indexOf(quote, i + 1);
                // Just past the closing quote; a quote that is never closed takes the rest of the
                // text, which also ends the loop.
                i = i < 0 ? text.size() : i + 1;
            } else {
                while (i < text.size() && !text[i].isSpace())
                    ++i;
            }
            value = text.mid(valueStart, i - valueStart);
        }
        // Trailing blanks leave an empty key; a word without "=" is kept with an empty value.
        if (!key.isEmpty())
            out.append({key, value});
    }
    return out;
}

// Takes off one matching pair only. The length check keeps a lone quote character from counting as
// both ends.
QString unquoted(const QString &value)
{
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))
        && value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

// pipewire-pulse has no module-null-source: its null sink makes a virtual source when told to,
// which is how PipeWire users make one.
QStringList forPipeWire(const QStringList &arguments)
{
    // Other commands and modules pass through unchanged, so runScript() can send every line
    // through here.
    if (arguments.size() < 2 || arguments[0] != QLatin1String("load-module")
        || arguments[1] != QLatin1String("module-null-source"))
        return arguments;
    // The arguments source_name=mic description="Mikro" become media.class=Audio/Source/Virtual
    // sink_name=mic sink_properties='device.description="Mikro"'.
    QStringList out{QStringLiteral("media.class=Audio/Source/Virtual")};
    // Collected apart because source_properties and description both end up in the one
    // sink_properties argument.
    QStringList properties;
    for (const auto &[key, value] : moduleArguments(arguments.value(2))) {
        if (key == QLatin1String("source_name"))
            out << QStringLiteral("sink_name=") + value;
        else if (key == QLatin1String("source_properties"))
            properties << unquoted(value);
        else if (key == QLatin1String("description"))
            properties << QStringLiteral("device.description=\"%1\"").arg(unquoted(value));
        else
            out << key + QLatin1Char('=') + value;
    }
    if (!properties.isEmpty())
        out << QStringLiteral("sink_properties='%1'").arg(properties.join(QLatin1Char(' ')));
    return {arguments[0], QStringLiteral("module-null-sink"), out.join(QLatin1Char(' '))};
}

// Whether a server listens on the socket, without speaking to it.
bool accepts(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Zeroed, so the copy below, bounded one byte short of the field, always stays
    // null-terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
    // A socket file left by a dead server refuses the connection, which is why looking for the
    // file would not be enough.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The waiting loops here run no event loop, so the state alone would go on saying "running" after
// an exit; the zero-length wait lets QProcess notice it. A program that could not be started
// counts as exited too.
bool hasExited(QProcess &process)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(0);
}

// The chmod sets the mode whatever the umask made of the new directory: a runtime directory must
// be open to its owner alone.
void makePrivateDirectory(const QString &path)
{
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

} // namespace

const char *soundServerName(SoundServer server)
{
    return server == SoundServer::PipeWire ? "PipeWire" : "PulseAudio";
}

PulseFixture::PulseFixture(QList<Device> devices, QStringList extraScriptLines)
    : PulseFixture(SoundServer::PulseAudio, std::move(devices), std::move(extraScriptLines))
{
}

// Throws nothing on failure: m_ok stays the verdict and m_error holds the reason. The directories
// and the WirePlumber files must be there before start(), since the daemons read them as they come
// up.
PulseFixture::PulseFixture(SoundServer server, QList<Device> devices, QStringList extraScriptLines)
    : m_server(server),
      m_devices(std::move(devices)),
      m_extraLines(std::move(extraScriptLines))
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return;
    }
    m_runtimeDir = m_dir.filePath(QStringLiteral("run"));
    m_pulseDir = m_runtimeDir + QStringLiteral("/pulse");
    makePrivateDirectory(m_runtimeDir);
    makePrivateDirectory(m_pulseDir);
    QDir().mkpath(m_dir.filePath(QStringLiteral("home/.config")));
    QDir().mkpath(m_dir.filePath(QStringLiteral("home/.local/state")));
    if (m_server == SoundServer::PipeWire)
        writeWirePlumberConfig();
    m_ok = start();
}

// The server goes before the bus, which WirePlumber depends on. Both end before the members are
// destroyed, so no daemon is still writing into the temporary directory by then.
PulseFixture::~PulseFixture()
{
    stopServer();
    stopChildren(m_bus);
}

void PulseFixture::writeWirePlumberConfig()
{
    // Without logind, BlueZ or the machine's own cards: the Bluetooth monitor's logind plugin
    // fails in a sandbox, and as root the other monitors would take over real devices.
    const QString config = m_dir.filePath(QStringLiteral("home/.config/wireplumber"));
    const struct {
        const char *directory;
        const char *text;
    } files[] = {
        {"bluetooth.lua.d", "bluez_monitor.enabled = false\n"},
        {"main.lua.d",
         "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n"},
    };
    for (const auto &f : files) {
        const QString directory = config + QLatin1Char('/') + QLatin1String(f.directory);
        QDir().mkpath(directory);
        // WirePlumber runs these files in name order: 60 comes after the stock files that define
        // the monitor tables and before the 90 ones that enable them.
        QFile file(directory + QStringLiteral("/60-orvalune-fixture.lua"));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(f.text);
    }
}

// Built from the path alone, so it is the same after a restart and does not tell whether a server
// is running.
QString PulseFixture::server() const
{
    return QStringLiteral("unix:") + m_pulseDir + QStringLiteral("/native");
}

// The last child owns the pulse socket: the only one on PulseAudio, pipewire-pulse on PipeWire. 0
// when there is none or it has ended.
qint64 PulseFixture::pid() const
{
    return !m_children.empty() && m_children.back().process ? m_children.back().process->processId() : 0;
}

// The bus is included, unlike in pid(), and children that have ended are left out.
QList<qint64> PulseFixture::processIds() const
{
    QList<qint64> out;
    for (const auto *group : {&m_bus, &m_children})
        for (const Child &c : *group)
            if (c.process && c.process->state() != QProcess::NotRunning)
                out << c.process->processId();
    return out;
}

// Changes the environment of the calling process, so it must come before the test's own client
// connects.
void PulseFixture::exportServer() const
{
    qputenv("PULSE_SERVER", server().toUtf8());
}

QProcessEnvironment PulseFixture::environment() const
{
    // Starts from the caller's environment to keep PATH and the like; what could lead to the
    // session's own servers is replaced or removed below.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_pulseDir);
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("home/.config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("home/.local/state")));
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    for (const char *key : {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM", "NOTIFY_SOCKET", "PIPEWIRE_REMOTE",
                            "PIPEWIRE_CORE", "PIPEWIRE_CONFIG_DIR", "PIPEWIRE_CONFIG_NAME", "PIPEWIRE_DEBUG"})
        env.remove(QString::fromLatin1(key));
    if (m_server == SoundServer::PipeWire) {
        env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), m_runtimeDir);
        env.insert(QStringLiteral("DISABLE_RTKIT"), QStringLiteral("1"));
        // startSessionBus() sets the address before it spawns the bus, so every daemon and pactl
        // call after that sees it.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    } else {
        // A second PulseAudio on a shared session bus would refuse to start.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("PULSE_CONFIG"), m_dir.filePath(QStringLiteral("daemon.conf")));
    }
    return env;
}

// Returns without waiting for the program to come up; a missing program shows only when
// hasExited() is asked. The log level goes in after environment() has dropped the session's own
// PIPEWIRE_DEBUG.
std::unique_ptr<QProcess> PulseFixture::spawn(const QString &program, const QStringList &arguments,
                                              const QString &logName, const QString &logLevel) const
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = environment();
    if (!logLevel.isEmpty())
        env.insert(QStringLiteral("PIPEWIRE_DEBUG"), logLevel);
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(m_dir.path());
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output from before a restart.
    process->setStandardOutputFile(m_dir.filePath(logName), QIODevice::Append);
    // A test that crashes or is killed runs no destructor; the server must not outlive it.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec, where only async-signal-safe calls are allowed; the
    // parent's pid is therefore taken beforehand. The kernel sends the signal when the thread that
    // forked ends, so a fixture must be started from a thread that lives as long as its server.
    process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) // the test died before the line above took hold
            ::_exit(1);
    });
    process->start(program, arguments);
    return process;
}

// Call order matters: the owner of the pulse socket has to be launched last. The returned pointer
// belongs to m_children and is good until the children are cleared.
QProcess *PulseFixture::launch(const QString &program, const QStringList &arguments, const QString &logName,
                               const QString &logLevel)
{
    m_children.push_back({program, spawn(program, arguments, logName, logLevel)});
    return m_children.back().process.get();
}

bool PulseFixture::start()
{
    m_frozen = false;
    // A server killed earlier leaves its pid file and socket; a new daemon would refuse to start.
    for (const char *stale : {"/pulse/pid", "/pulse/native", "/pipewire-0", "/pipewire-0.lock"})
        QFile::remove(m_runtimeDir + QLatin1String(stale));
    const bool started = m_server == SoundServer::PipeWire ? startPipeWire() : startPulseAudio();
    if (!started) {
        // The step that failed usually left a closer reason, which is kept.
        if (m_error.isEmpty())
            m_error = QStringLiteral("%1 did not come up").arg(QLatin1String(soundServerName(m_server)));
        // Read before the server is stopped, so the shutdown's own messages don't push the cause
        // out of the last 3000 characters.
        m_error += QStringLiteral("; log:\n") + log().right(3000);
        stopServer();
    }
    return started;
}

bool PulseFixture::startPulseAudio()
{
    // Each null sink holds a few descriptors: the daemon's default limit of 256 ends at about
    // 60 sinks. PULSE_CONFIG (environment) names this file.
    QFile daemonConf(m_dir.filePath(QStringLiteral("daemon.conf")));
    // Written before the launch because the daemon reads it only when starting.
    if (daemonConf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        daemonConf.write("rlimit-nofile = 8192\n");
        daemonConf.close();
    }
    // With -n the default script is skipped, so nothing but the socket module is loaded before
    // runScript(). The negative idle time keeps the daemon up while no client is connected.
    launch(QStringLiteral("pulseaudio"),
           {QStringLiteral("--system=false"), QStringLiteral("--daemonize=no"), QStringLiteral("-n"),
            QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1"),
            QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
            QStringLiteral("--log-level=info"),
            QStringLiteral("--log-target=file:") + m_dir.filePath(QStringLiteral("pulseaudio.log"))},
           QStringLiteral("pulseaudio.stderr.log"));
    // The devices and lines go in over pactl as on PipeWire: a start-up script would carry on
    // past a line that fails.
    return waitForPulse(QDeadlineTimer(startupTimeoutMs)) && runScript();
}

bool PulseFixture::startSessionBus()
{
    // WirePlumber exits without a session bus. The bus outlives server restarts, as a login
    // session's does.
    const QString socket = m_runtimeDir + QStringLiteral("/bus");
    m_busAddress = QStringLiteral("unix:path=") + socket;
    // Kept out of m_children, so stopServer() and kill() leave the bus alone.
    m_bus.push_back({QStringLiteral("dbus-daemon"),
                     spawn(QStringLiteral("dbus-daemon"),
                           {QStringLiteral("--session"), QStringLiteral("--address=") + m_busAddress,
                            QStringLiteral("--nofork"), QStringLiteral("--print-address")},
                           QStringLiteral("dbus-daemon.log"))});
    QProcess &bus = *m_bus.back().process;
    const QDeadlineTimer deadline(startupTimeoutMs);
    while (!accepts(socket)) {
        // The exit check ends the wait at once when dbus-daemon is not installed, instead of after
        // the full 8 s.
        if (deadline.hasExpired() || hasExited(bus)) {
            m_error = QStringLiteral("dbus-daemon did not start: ") + bus.errorString();
            return false;
        }
        QThread::msleep(2);
    }
    return true;
}

bool PulseFixture::startPipeWire()
{
    // A restart finds the bus in place and goes on using it and its address.
    if (m_bus.empty() && !startSessionBus())
        return false;
    const QDeadlineTimer deadline(startupTimeoutMs);
    QProcess *pipewire = launch(QStringLiteral("pipewire"), {}, QStringLiteral("pipewire.log"));
    // WirePlumber and pipewire-pulse give up at once when nothing listens yet.
    const QString socket = m_runtimeDir + QStringLiteral("/pipewire-0");
    while (!accepts(socket)) {
        if (deadline.hasExpired() || hasExited(*pipewire)) {
            m_error = QStringLiteral("pipewire did not start");
            return false;
        }
        QThread::msleep(2);
    }
    // pipewire-pulse must stay the last launch: pid() and signalServer() take the last child for
    // the owner of the pulse socket.
    launch(QStringLiteral("wireplumber"), {}, QStringLiteral("wireplumber.log"));
    // Info level: every client and module load, which is what a failing test needs to show.
    launch(QStringLiteral("pipewire-pulse"), {}, QStringLiteral("pipewire-pulse.log"), QStringLiteral("3"));
    return waitForPulse(deadline) && runScript() && settle(deadline);
}

// Any child that has ended fails the start at once, not only the one that owns the socket, since
// the server needs them all.
bool PulseFixture::waitForPulse(const QDeadlineTimer &deadline)
{
    while (!deadline.hasExpired()) {
        for (Child &c : m_children)
            if (hasExited(*c.process)) {
                m_error = c.name + QStringLiteral(" ended: ") + c.process->errorString();
                return false;
            }
        // Spares starting a pactl process on every turn while the socket isn't there. The file
        // alone proves little, so "pactl info" must also succeed.
        if (QFile::exists(m_pulseDir + QStringLiteral("/native"))) {
            int code = -1;
            pactl({QStringLiteral("info")}, &code);
            if (code == 0)
                return true;
        }
        QThread::msleep(5);
    }
    m_error = QStringLiteral("%1 did not answer").arg(QLatin1String(soundServerName(m_server)));
    return false;
}

bool PulseFixture::runScript()
{
    QStringList lines;
    if (m_server == SoundServer::PipeWire) {
        // The placeholder sink that pipewire-pulse keeps while no other sink exists: without it
        // the server holds exactly the test's sinks, as the PulseAudio fixture does.
        lines << QStringLiteral("unload-module module-always-sink");
    }
    // Devices load in the order given and before the extra lines, which may therefore name their
    // sinks, as "set-default-sink usb" does.
    for (const Device &d : std::as_const(m_devices))
        lines << QStringLiteral("load-module module-null-sink ") + nullSinkArguments(d);
    lines << m_extraLines;
    for (const QString &line : std::as_const(lines)) {
        // Blank lines, comments and the script parser's dot directives, such as ".nofail", have no
        // pactl counterpart.
        if (line.trimmed().isEmpty() || line.trimmed().startsWith(QLatin1Char('#'))
            || line.trimmed().startsWith(QLatin1Char('.')))
            continue;
        QStringList arguments = pactlArguments(line);
        if (m_server == SoundServer::PipeWire)
            arguments = forPipeWire(arguments);
        int code = -1;
        QString errors;
        run(QStringLiteral("pactl"), arguments, &code, &errors);
        // pipewire-pulse refuses a default ("not supported") until the session manager has
        // published where defaults go, which on a busy machine comes after the loads before it
        // were answered.
        const QDeadlineTimer known(startupTimeoutMs);
        // Only this command on PipeWire is tried again, each such line for up to 8 s; any other
        // failure ends the start with the first error.
        while (code != 0 && m_server == SoundServer::PipeWire && arguments.value(0) == QLatin1String("set-default-sink")
               && !known.hasExpired()) {
            QThread::msleep(20);
            run(QStringLiteral("pactl"), arguments, &code, &errors);
        }
        if (code != 0) {
            m_error = QStringLiteral("\"%1\" failed: %2").arg(line, errors.trimmed());
            return false;
        }
    }
    return true;
}

bool PulseFixture::settle(const QDeadlineTimer &deadline)
{
    // WirePlumber picks and sets the default on its own, shortly after the sinks appear or a
    // client asks for another: wait for the state the lines asked for.
    QString wanted;
    // The last request wins, as it does on the server.
    for (const QString &line : std::as_const(m_extraLines)) {
        const QStringList words = pactlArguments(line);
        if (words.size() == 2 && words[0] == QLatin1String("set-default-sink"))
            wanted = words[1];
    }
    auto settled = [&] {
        const QString sinks = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
        QStringList names;
        // Rows are separated by tabs with the name second: "42", "usb", "module-null-sink" gives
        // "usb".
        for (const QString &row : sinks.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            names << row.section(QLatin1Char('\t'), 1, 1);
        for (const Device &d : std::as_const(m_devices))
            if (!names.contains(d.name))
                return false;
        // Reached only when no devices were asked for; without sinks there is no default to wait
        // for.
        if (names.isEmpty())
            return true;
        const QString current = defaultSink();
        // With no wish among the lines, any default will do as long as it names a sink that is
        // listed.
        return wanted.isEmpty() ? names.contains(current) : current == wanted;
    };
    // The state is looked at before the clock, so a server that has settled passes even when the
    // start used up the shared time.
    while (!settled()) {
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("the sinks or the default did not settle; sinks:\n")
                + pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                + QStringLiteral("default: ") + defaultSink();
            return false;
        }
        QThread::msleep(5);
    }
    return true;
}

void PulseFixture::stopChildren(std::vector<Child> &children)
{
    // All at once, the pulse socket's owner first: the others would otherwise log its loss.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (it->process->state() != QProcess::NotRunning) {
            ::kill(pid_t(it->process->processId()), SIGCONT);
            // A stopped process acts on this only once it runs again; without the SIGCONT before
            // it, a frozen server would sit out the whole timeout and be killed.
            it->process->terminate();
        }
    // A second pass, so that the children shut down side by side and not one after the other.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (it->process->state() != QProcess::NotRunning && !it->process->waitForFinished(stopTimeoutMs)) {
            it->process->kill();
            it->process->waitForFinished(stopTimeoutMs);
        }
    // Destroys the QProcess objects, and with them the pointers launch() gave out.
    children.clear();
}

void PulseFixture::stopServer()
{
    stopChildren(m_children);
    m_frozen = false;
    QFile::remove(m_pulseDir + QStringLiteral("/pid"));
}

// Ends the server as a crash would, with no chance to clean up. SIGKILL also works on a frozen
// process, so no SIGCONT is needed. The socket file may stay behind until the next start() removes
// it.
void PulseFixture::kill()
{
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        if (it->process->state() != QProcess::NotRunning)
            it->process->kill();
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        it->process->waitForFinished(3000);
    m_children.clear();
    m_frozen = false;
    QFile::remove(m_pulseDir + QStringLiteral("/pid"));
}

// Brings back the configured devices and lines at the same address; modules a test loaded in
// between are gone. The error is cleared first because start() keeps a text it finds there and
// adds to it.
bool PulseFixture::restart()
{
    stopServer();
    m_error.clear();
    m_ok = start();
    return m_ok;
}

// The new lists replace the old ones for good, so a later plain restart() uses them too.
bool PulseFixture::restart(const QList<Device> &devices, const QStringList &extraScriptLines)
{
    m_devices = devices;
    m_extraLines = extraScriptLines;
    return restart();
}

void PulseFixture::signalServer(int signal)
{
    // The pid must be above 0: kill() with 0 would signal the test's own process group. It also
    // proves that m_children has a last element.
    if (const qint64 process = pid(); process > 0 && m_children.back().process->state() == QProcess::Running)
        ::kill(pid_t(process), signal);
}

// Stopping the process behind the pulse socket is enough: the socket still accepts, and the
// rest of the server never answers in its place.
void PulseFixture::freeze()
{
    if (pid() > 0 && !m_frozen) {
        signalServer(SIGSTOP);
        m_frozen = true;
    }
}

void PulseFixture::thaw()
{
    // start(), stopServer() and kill() clear the flag, so thawing after any of them sends nothing.
    if (m_frozen) {
        signalServer(SIGCONT);
        m_frozen = false;
    }
}

// Blocks the caller until the program ends or time runs out. Both pointers may be null.
QString PulseFixture::run(const QString &program, const QStringList &arguments, int *exitCode, QString *errors) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(program, arguments);
    const bool finished = p.waitForStarted(pactlTimeoutMs) && p.waitForFinished(pactlTimeoutMs);
    if (!finished) {
        p.kill();
        // Collects the killed process before its QProcess is destroyed.
        p.waitForFinished(1000);
    }
    // -1 stands for not started, timed out or crashed, so callers need only compare with 0.
    if (exitCode)
        *exitCode = finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (errors)
        *errors = QString::fromUtf8(p.readAllStandardError());
    return finished ? QString::fromUtf8(p.readAllStandardOutput()) : QString();
}

// Error output is dropped, and a timeout gives an empty string; only the exit code tells that from
// a command that printed nothing.
QString PulseFixture::pactl(const QStringList &arguments, int *exitCode) const
{
    return run(QStringLiteral("pactl"), arguments, exitCode, nullptr);
}

QList<PulseFixture::Module> PulseFixture::modules() const
{
    QList<Module> out;
    const QStringList lines =
        pactl({QStringLiteral("list"), QStringLiteral("modules"), QStringLiteral("short")}).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        bool isIndex = false;
        // Splitting always yields at least one field, so the first is there even for an empty
        // line. A row of "7", "module-null-sink" and "sink_name=a" becomes one module; a first
        // field that isn't a number marks a continuation.
        const int index = fields[0].toInt(&isIndex);
        if (isIndex && fields.size() >= 2) {
            out.append({index, fields[1], fields.size() > 2 ? fields[2] : QString()});
        } else if (!out.isEmpty() && !line.isEmpty()) {
            // PipeWire's own modules list their arguments over several lines.
            out.last().arguments += QLatin1Char('\n') + fields[0];
        }
    }
    return out;
}

QString PulseFixture::defaultSink() const
{
    return pactl({QStringLiteral("get-default-sink")}).trimmed();
}

// Gives the first match within the sink's block, or an empty string when the sink or the field
// isn't found. Matching starts at the "Name: " line, so what is printed above it is not seen.
QString PulseFixture::sinkField(const QString &sink, const QString &field) const
{
    const QStringList lines = pactl({QStringLiteral("list"), QStringLiteral("sinks")}).split(QLatin1Char('\n'));
    bool inSink = false;
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        // Tested on the untrimmed line, as only a block's heading starts in the first column.
        // Leaving the block here keeps the next sink's lines from answering for this one.
        if (raw.startsWith(QLatin1String("Sink #"))) {
            inSink = false;
            continue;
        }
        if (line.startsWith(QLatin1String("Name: ")))
            inSink = line.mid(6) == sink;
        if (!inSink)
            continue;
        // "Volume: front-left: ..." and "device.bus = \"usb\"" alike.
        if (line.startsWith(field + QLatin1Char(':')))
            return line.mid(field.size() + 1).trimmed();
        // For device.bus the name has 10 characters and " = " has 3, so the value starts at 13;
        // every double quote in it is removed, and "usb" comes out bare.
        if (line.startsWith(field + QLatin1String(" = ")))
            return line.mid(field.size() + 3).trimmed().remove(QLatin1Char('"'));
    }
    return {};
}

// Goes through the log names of both kinds of server and passes over those that are absent or
// empty. Only PipeWire, with its several daemons, gets a heading per log.
QString PulseFixture::log() const
{
    const char *const names[] = {"pulseaudio.stderr", "pulseaudio",  "dbus-daemon",
                                 "pipewire",          "wireplumber", "pipewire-pulse"};
    QString out;
    for (const char *name : names) {
        QFile file(m_dir.filePath(QLatin1String(name) + QStringLiteral(".log")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = file.readAll();
        if (text.isEmpty())
            continue;
        if (m_server == SoundServer::PipeWire)
            out += QStringLiteral("== %1 ==\n").arg(QLatin1String(name));
        out += QString::fromUtf8(text);
    }
    return out;
}
