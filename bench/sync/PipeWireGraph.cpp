/*
 * Runs PipeWire's command-line tools as child processes and wires their ports by hand. A capture
 * or player checks that the graph is usable, takes a fresh node name, starts its process, waits
 * until its own ports and the target ports are listed, then links them channel by channel. Its
 * ok() turns true only after the last link succeeds. Samples pass through raw float files in the
 * fixture's directory: the recorder writes one that is read back after it stops, the player reads
 * one written before it starts.
 */
#include "PipeWireGraph.h"

#include "PulseFixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int toolTimeoutMs = 5000;
constexpr int portTimeoutMs = 3000;

// Index i here is channel i of a node. The channel map and the port names both come from this
// table, so two ports give the map "FL,FR" and ports ending in _FL and _FR.
const char *const positions[] = {"FL", "FR", "FC", "LFE"};
constexpr int maxChannels = int(sizeof positions / sizeof positions[0]);

// Captures and players share the counter, so no two nodes of this process get the same name, nor
// do the sample files named after them.
QString nextName(const char *role)
{
    static int counter = 0;
    return QStringLiteral("orvalune-sync-%1-%2").arg(QLatin1String(role)).arg(++counter);
}

// Needs channels <= maxChannels; both constructors check that before they get here.
QString channelMap(qsizetype channels)
{
    QStringList names;
    for (qsizetype i = 0; i < channels; ++i)
        names << QLatin1String(positions[i]);
    return names.join(QLatin1Char(','));
}

// The final "-" selects standard output or input, which start() redirects to a file. The data is
// headerless f32, so a file's size alone gives its frame count.
QStringList streamArguments(const QString &name, qsizetype channels)
{
    // Without a target the node links nowhere by itself: only the links made here feed it.
    return {QStringLiteral("--target"),
            QStringLiteral("0"),
            QStringLiteral("-P"),
            QStringLiteral("{ node.name = \"%1\" }").arg(name),
            QStringLiteral("--rate"),
            QString::number(PipeWireGraph::rate),
            QStringLiteral("--channels"),
            QString::number(channels),
            QStringLiteral("--channel-map"),
            channelMap(channels),
            QStringLiteral("--format"),
            QStringLiteral("f32"),
            QStringLiteral("-")};
}

} // namespace

PipeWireGraph::PipeWireGraph(const PulseFixture &fixture) : m_directory(fixture.directory())
{
    // The pulse socket lives in the server's runtime directory, next to PipeWire's own.
    const QString server = fixture.server();
    const QString prefix = QStringLiteral("unix:"), suffix = QStringLiteral("/pulse/native");
    if (fixture.soundServer() != SoundServer::PipeWire || !server.startsWith(prefix) || !server.endsWith(suffix)) {
        m_error = QStringLiteral("not a PipeWire fixture: ") + server;
        return;
    }
    // "unix:/tmp/x/pulse/native" has 24 characters; less 5 for the prefix and 13 for the suffix,
    // the 6 of "/tmp/x" remain.
    m_runtimeDir = server.mid(prefix.size(), server.size() - prefix.size() - suffix.size());
    if (!QFile::exists(m_runtimeDir + QStringLiteral("/pipewire-0")))
        m_error = QStringLiteral("no PipeWire socket in ") + m_runtimeDir;
}

// Returns without waiting for the program to come up, so a failed launch shows only later, in
// run() or as ports that never appear. Without an output file, standard output stays on a pipe,
// which run() reads.
std::unique_ptr<QProcess> PipeWireGraph::start(const QString &program, const QStringList &arguments,
                                               const QString &outputFile, const QString &inputFile) const
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), m_runtimeDir);
    // Inherited settings like these could point the tool at another server or change its
    // configuration.
    for (const char *key : {"PIPEWIRE_REMOTE", "PIPEWIRE_CORE", "PIPEWIRE_CONFIG_DIR", "PIPEWIRE_CONFIG_NAME",
                            "PIPEWIRE_DEBUG", "PIPEWIRE_PROPS"})
        env.remove(QString::fromLatin1(key));
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(m_directory);
    if (!outputFile.isEmpty())
        process->setStandardOutputFile(outputFile, QIODevice::Truncate);
    if (!inputFile.isEmpty())
        process->setStandardInputFile(inputFile);
    // Taken before the fork for the child to compare with. If the parent dies before prctl takes
    // effect, no death signal follows, but getppid() has changed and the child exits by itself.
    const pid_t parent = ::getpid();
    process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
    });
    process->start(program, arguments);
    return process;
}

void PipeWireGraph::stop(QProcess &process)
{
    // Makes a second call harmless: finish() stops the recorder and the destructor then calls this
    // again.
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(2000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

// The exit code is -1 when the tool did not start, timed out or crashed, so 0 always means a
// normal, successful end.
QString PipeWireGraph::run(const QStringList &arguments, int *exitCode) const
{
    auto process = start(QStringLiteral("pw-link"), arguments);
    const bool finished = process->waitForStarted(toolTimeoutMs) && process->waitForFinished(toolTimeoutMs);
    if (!finished)
        stop(*process);
    *exitCode = finished && process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    return QString::fromUtf8(process->readAllStandardOutput());
}

bool PipeWireGraph::link(const QString &output, const QString &input) const
{
    int code = -1;
    run({output, input}, &code);
    return code == 0;
}

// An empty list succeeds after one listing.
bool PipeWireGraph::waitForPorts(const QStringList &ports) const
{
    const QDeadlineTimer deadline(portTimeoutMs);
    while (true) {
        int inputs = -1, outputs = -1;
        // Ports may be of either direction, so both listings are joined. Their exit codes are
        // ignored: a failed listing merely lacks the ports and the loop tries again.
        const QStringList listed = (run({QStringLiteral("-i")}, &inputs) + run({QStringLiteral("-o")}, &outputs))
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (std::all_of(ports.begin(), ports.end(), [&](const QString &p) { return listed.contains(p); }))
            return true;
        // Checked after a listing, so at least one attempt is made however slow the tools are.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

// An early return may leave the recorder running with ok() false; the destructor stops it and
// removes the file.
GraphCapture::GraphCapture(const PipeWireGraph &graph, const QStringList &ports) : m_graph(graph), m_ports(ports)
{
    if (!graph.ok() || ports.isEmpty() || ports.size() > maxChannels)
        return;
    const QString name = nextName("capture");
    m_file = graph.directory() + QLatin1Char('/') + name + QStringLiteral(".f32");
    m_process = graph.start(QStringLiteral("pw-record"), streamArguments(name, ports.size()), m_file);
    QStringList inputs;
    for (qsizetype i = 0; i < ports.size(); ++i)
        inputs << name + QStringLiteral(":input_") + QLatin1String(positions[i]);
    if (!graph.waitForPorts(inputs + ports))
        return;
    for (qsizetype i = 0; i < ports.size(); ++i)
        if (!graph.link(ports[i], inputs[i]))
            return;
    m_ok = true;
}

GraphCapture::~GraphCapture()
{
    if (m_process)
        PipeWireGraph::stop(*m_process);
    if (!m_file.isEmpty())
        QFile::remove(m_file);
}

// Works on the growing file while recording. With two ports a frame is 8 bytes, so 384000 bytes
// are 48000 frames; a partly written frame is rounded away.
std::size_t GraphCapture::frames() const
{
    return std::size_t(QFileInfo(m_file).size()) / (std::size_t(m_ports.size()) * sizeof(float));
}

std::vector<std::vector<float>> GraphCapture::finish()
{
    std::vector<std::vector<float>> out;
    if (!m_process)
        return out;
    // The recorder must have ended before the file is read, or the last samples could be missing.
    PipeWireGraph::stop(*m_process);
    QFile file(m_file);
    if (!m_ok || !file.open(QIODevice::ReadOnly))
        return out;
    const QByteArray bytes = file.readAll();
    const auto channels = std::size_t(m_ports.size());
    const std::size_t frames = std::size_t(bytes.size()) / (channels * sizeof(float));
    out.assign(channels, std::vector<float>(frames));
    // Deinterleaves: with two channels, frame 1 of channel 0 starts at byte (1 * 2 + 0) * 4 = 8.
    // memcpy avoids reading floats through a char pointer.
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < channels; ++c)
            std::memcpy(&out[c][f], bytes.constData() + (f * channels + c) * sizeof(float), sizeof(float));
    return out;
}

GraphPlayer::GraphPlayer(const PipeWireGraph &graph, const QStringList &ports, const std::vector<float> &samples)
{
    if (!graph.ok() || ports.isEmpty() || ports.size() > maxChannels)
        return;
    const QString name = nextName("player");
    const QString file = graph.directory() + QLatin1Char('/') + name + QStringLiteral(".f32");
    {
        // The scope closes the file, and so flushes it, before pw-play opens it.
        QFile raw(file);
        if (!raw.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        std::vector<float> interleaved;
        // Repeats each sample once per port: 0.5, 0.25 for two ports becomes 0.5, 0.5, 0.25, 0.25.
        for (float v : samples)
            interleaved.insert(interleaved.end(), std::size_t(ports.size()), v);
        raw.write(reinterpret_cast<const char *>(interleaved.data()),
                  qint64(interleaved.size()) * qint64(sizeof(float)));
    }
    m_process = graph.start(QStringLiteral("pw-play"), streamArguments(name, ports.size()), {}, file);
    QStringList outputs;
    for (qsizetype i = 0; i < ports.size(); ++i)
        outputs << name + QStringLiteral(":output_") + QLatin1String(positions[i]);
    const bool ready = graph.waitForPorts(outputs + ports);
    QFile::remove(file); // pw-play holds it open
    if (!ready)
        return;
    for (qsizetype i = 0; i < ports.size(); ++i)
        if (!graph.link(outputs[i], ports[i]))
            return;
    m_ok = true;
}

GraphPlayer::~GraphPlayer()
{
    if (m_process)
        PipeWireGraph::stop(*m_process);
}
