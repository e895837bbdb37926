#include "PulseFixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

constexpr int startupTimeoutMs = 8000;
constexpr int pactlTimeoutMs = 10000;

QString nullSinkLine(const PulseFixture::Device &d)
{
    QStringList props;
    props << QStringLiteral("device.description='%1'").arg(d.description.isEmpty() ? d.name : d.description);
    if (!d.bus.isEmpty())
        props << QStringLiteral("device.bus=%1").arg(d.bus);
    if (!d.formFactor.isEmpty())
        props << QStringLiteral("device.form_factor=%1").arg(d.formFactor);
    for (auto it = d.properties.cbegin(); it != d.properties.cend(); ++it)
        props << QStringLiteral("%1='%2'").arg(it.key(), it.value());
    return QStringLiteral("load-module module-null-sink sink_name=%1 norewinds=1 rate=%2 channels=%3 "
                          "sink_properties=\"%4\"")
        .arg(d.name)
        .arg(d.rate)
        .arg(d.channels)
        .arg(props.join(QLatin1Char(' ')));
}

} // namespace

PulseFixture::PulseFixture(QList<Device> devices, QStringList extraScriptLines)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory");
        return;
    }
    m_runtimeDir = m_dir.filePath(QStringLiteral("run"));
    QDir().mkpath(m_runtimeDir);
    ::chmod(QFile::encodeName(m_runtimeDir).constData(), 0700);
    QDir().mkpath(m_dir.filePath(QStringLiteral("home")));
    m_ok = writeScript(devices, extraScriptLines) && start();
}

bool PulseFixture::writeScript(const QList<Device> &devices, const QStringList &extraScriptLines)
{
    QStringList script{QStringLiteral(".fail"),
                       QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1")};
    for (const Device &d : devices)
        script << nullSinkLine(d);
    script << extraScriptLines;
    QFile file(m_dir.filePath(QStringLiteral("fixture.pa")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write fixture.pa");
        return false;
    }
    file.write(script.join(QLatin1Char('\n')).toUtf8() + '\n');
    return true;
}

PulseFixture::~PulseFixture() { stopDaemon(); }

QString PulseFixture::server() const { return QStringLiteral("unix:") + m_runtimeDir + QStringLiteral("/native"); }

qint64 PulseFixture::pid() const { return m_daemon ? m_daemon->processId() : 0; }

void PulseFixture::exportServer() const { qputenv("PULSE_SERVER", server().toUtf8()); }

QProcessEnvironment PulseFixture::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_runtimeDir);
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

bool PulseFixture::start()
{
    // A daemon killed earlier leaves its pid file; a new one would refuse to start.
    QFile::remove(m_runtimeDir + QStringLiteral("/pid"));
    QFile::remove(m_runtimeDir + QStringLiteral("/native"));

    m_daemon = std::make_unique<QProcess>();
    m_daemon->setProcessEnvironment(environment());
    m_daemon->setWorkingDirectory(m_dir.path());
    m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon->setStandardOutputFile(QProcess::nullDevice());
    // A test that crashes or is killed runs no destructor; the daemon must not outlive it.
    const pid_t parent = ::getpid();
    m_daemon->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) // the test died before the line above took hold
            ::_exit(1);
    });
    m_daemon->start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("--system=false"), QStringLiteral("--daemonize=no"), QStringLiteral("-n"),
                     QStringLiteral("-F"), m_dir.filePath(QStringLiteral("fixture.pa")),
                     QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"), QStringLiteral("--log-level=info"),
                     QStringLiteral("--log-target=file:") + m_dir.filePath(QStringLiteral("pa.log"))});
    if (!m_daemon->waitForStarted(startupTimeoutMs)) {
        m_error = QStringLiteral("pulseaudio did not start: ") + m_daemon->errorString();
        m_daemon.reset();
        return false;
    }
    const QDeadlineTimer deadline(startupTimeoutMs);
    while (!deadline.hasExpired()) {
        if (m_daemon->state() == QProcess::NotRunning)
            break;
        if (QFile::exists(m_runtimeDir + QStringLiteral("/native"))) {
            int code = -1;
            pactl({QStringLiteral("info")}, &code);
            if (code == 0)
                return true;
        }
        QThread::msleep(10);
    }
    m_error = QStringLiteral("pulseaudio did not answer; log:\n") + log().right(2000);
    stopDaemon();
    return false;
}

void PulseFixture::stopDaemon()
{
    if (!m_daemon)
        return;
    if (m_frozen)
        thaw();
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(2000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(2000);
        }
    }
    m_daemon.reset();
    QFile::remove(m_runtimeDir + QStringLiteral("/pid"));
}

void PulseFixture::kill()
{
    if (!m_daemon)
        return;
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->kill();
        m_daemon->waitForFinished(3000);
    }
    m_frozen = false;
    m_daemon.reset();
    QFile::remove(m_runtimeDir + QStringLiteral("/pid"));
}

bool PulseFixture::restart()
{
    stopDaemon();
    m_ok = start();
    return m_ok;
}

bool PulseFixture::restart(const QList<Device> &devices, const QStringList &extraScriptLines)
{
    stopDaemon();
    m_ok = writeScript(devices, extraScriptLines) && start();
    return m_ok;
}

void PulseFixture::freeze()
{
    if (m_daemon && m_daemon->state() == QProcess::Running) {
        ::kill(pid_t(m_daemon->processId()), SIGSTOP);
        m_frozen = true;
    }
}

void PulseFixture::thaw()
{
    if (m_daemon && m_frozen) {
        ::kill(pid_t(m_daemon->processId()), SIGCONT);
        m_frozen = false;
    }
}

QString PulseFixture::pactl(const QStringList &arguments, int *exitCode) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(QStringLiteral("pactl"), arguments);
    const bool finished = p.waitForStarted(pactlTimeoutMs) && p.waitForFinished(pactlTimeoutMs);
    if (!finished) {
        p.kill();
        p.waitForFinished(1000);
    }
    if (exitCode)
        *exitCode = finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return finished ? QString::fromUtf8(p.readAllStandardOutput()) : QString();
}

QList<PulseFixture::Module> PulseFixture::modules() const
{
    QList<Module> out;
    const QStringList lines = pactl({QStringLiteral("list"), QStringLiteral("modules"), QStringLiteral("short")})
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 2)
            continue;
        out.append({fields[0].toInt(), fields[1], fields.size() > 2 ? fields[2] : QString()});
    }
    return out;
}

QString PulseFixture::defaultSink() const
{
    return pactl({QStringLiteral("get-default-sink")}).trimmed();
}

QString PulseFixture::sinkField(const QString &sink, const QString &field) const
{
    const QStringList lines = pactl({QStringLiteral("list"), QStringLiteral("sinks")}).split(QLatin1Char('\n'));
    bool inSink = false;
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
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
        if (line.startsWith(field + QLatin1String(" = ")))
            return line.mid(field.size() + 3).trimmed().remove(QLatin1Char('"'));
    }
    return {};
}

QString PulseFixture::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("pa.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}
