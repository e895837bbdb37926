// How closely a speaker on another machine plays with a local one: a multi-output of a local
// null sink and a tunnel sink to a second PulseAudio on this machine. The local member's monitor
// is recorded on the local server and the remote sink's monitor on the remote server, both by
// the tests' probe in this one process, so both recordings carry times of CLOCK_MONOTONIC. The
// offset of a chirp between them (remote minus local) is measured over repeated activations,
// with the network member's delay at 0 and 40 ms, and for the server's combining sink over the
// same two sinks, on loopback TCP and through a link that delays every packet by 20 ± 5 ms
// (two network namespaces joined by vde_switch and wirefilter; needs root). Each server's
// measurement error is shown by a case whose true offset is 0: one local monitor on two streams.
#include "platform/hardware/PulseAudioHardware.h"
#include "platform/network/PulseNetworkSpeakers.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"

#include "ChirpTiming.h"
#include "DirectTermination.h"
#include "EventPump.h"
#include "PulseFixture.h"
#include "RemoteServer.h"
#include "StreamProbe.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace {

int trials = 5; // --trials N
constexpr int checkTrials = 6;
// PulseAudio's loopback takes about ten seconds to settle on a tunnel's latency: 20-50 ms off
// after 1 s, 15-30 ms after 6 s.
int settleMs = 12000; // --settle MS
// --tunnel-latency MS: the tunnel's latency_msec in place of the one Orvalune asks for; 0 for
// the server's default.
int tunnelLatencyMs = PulseNetworkSpeakers::tunnelLatencyMs;
constexpr int listenMs = 1000;
const QString desk = QStringLiteral("desk");
const QString fern = QStringLiteral("fern");
const QString tunnel = QStringLiteral("tunnel.fern");

PulseFixture::Device sink(const QString &name)
{
    PulseFixture::Device d;
    d.name = name;
    d.description = name;
    d.bus = QStringLiteral("usb");
    return d;
}

struct Row {
    QString server;
    QString network;
    QString setup;
    double wanted = 0;
    bool check = false;
    std::vector<double> offsets;
    int attempts = 0;
};

// Two machines' servers, however they are joined.
struct Servers {
    PulseFixture *local = nullptr;
    PulseFixture *remote = nullptr;
    network::Address remoteAddress; // server= of the tunnel
    QString network;
};

// One chirp into `target` on the local server; the offset of the remote monitor behind the
// local one.
std::optional<double> measureOnce(const Servers &s, const QString &target)
{
    StreamProbe local(s.local->server());
    StreamProbe remote(s.remote->server());
    if (!local.ok() || !remote.ok() || !local.record({desk}) || !remote.record({fern}))
        return std::nullopt;
    pump(100);
    const double sent = nowUs();
    if (!local.play(target, chirpAfter(0.1)))
        return std::nullopt;
    pump(listenMs);
    const auto near = local.finish();
    const auto far = remote.finish();
    if (near.empty() || far.empty())
        return std::nullopt;
    const auto a = chirpTime(near.front(), sent);
    const auto b = chirpTime(far.front(), sent);
    if (!a || !b)
        return std::nullopt;
    return (*b - *a) / 1000.0;
}

Row makeRow(const Servers &s, const char *setup, double wanted)
{
    Row r;
    r.server = QLatin1String(soundServerName(s.local->soundServer()));
    r.network = s.network;
    r.setup = QLatin1String(setup);
    r.wanted = wanted;
    return r;
}

void progress(const Row &r)
{
    std::fprintf(stderr, "%s, %s: %s\n", qPrintable(r.server), qPrintable(r.network), qPrintable(r.setup));
}

// The tunnel as Orvalune makes it.
bool loadTunnel(const Servers &s)
{
    QString arguments = PulseNetworkSpeakers::tunnelArguments({s.remoteAddress, fern, tunnel}).value_or(QString());
    arguments.replace(QStringLiteral("latency_msec=%1").arg(PulseNetworkSpeakers::tunnelLatencyMs),
                      tunnelLatencyMs > 0 ? QStringLiteral("latency_msec=%1").arg(tunnelLatencyMs) : QString());
    int code = -1;
    s.local->pactl({QStringLiteral("load-module"), QStringLiteral("module-tunnel-sink"), arguments}, &code);
    return code == 0;
}

void measure(const Servers &s, std::vector<Row> &rows)
{
    if (!loadTunnel(s)) {
        std::fprintf(stderr, "%s, %s: the tunnel did not load\n", soundServerName(s.local->soundServer()),
                     qPrintable(s.network));
        return;
    }
    PulseAudioHardware hw(OutputDevices::aggregateUID, s.local->server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    std::optional<hal::AudioObjectID> near, far;
    pumpUntil(5000, [&] {
        for (const auto &d : controller.devices()) {
            if (d.uid == desk)
                near = d.id;
            if (d.uid == tunnel)
                far = d.id;
        }
        return near && far;
    });
    if (!near || !far) {
        std::fprintf(stderr, "the controller does not list both members\n");
        return;
    }
    std::fprintf(stderr, "%s, %s: the tunnel reports latency %s\n", soundServerName(s.local->soundServer()),
                 qPrintable(s.network), qPrintable(s.local->sinkField(tunnel, QStringLiteral("Latency"))));

    // The multi-output, the network member's own delay at 0 and 40 ms: with 40 ms the local
    // member is held back by that much, so the remote monitor shows the chirp 40 ms earlier.
    for (const double delay : {0.0, 40.0}) {
        Row r = makeRow(s, delay == 0 ? "Orvalune, network delay 0 ms" : "Orvalune, network delay 40 ms", -delay);
        progress(r);
        controller.setSelected({*near, *far});
        controller.setDelayMs(*near, 0);
        controller.setDelayMs(*far, delay);
        for (int i = 0; i < trials; ++i) {
            ++r.attempts;
            controller.activate();
            if (!controller.isActive())
                continue;
            pump(settleMs);
            if (const auto offset = measureOnce(s, OutputDevices::aggregateUID))
                r.offsets.push_back(*offset);
            controller.deactivate();
        }
        rows.push_back(std::move(r));
    }

    Row combine = makeRow(s, "module-combine-sink", 0);
    progress(combine);
    for (int i = 0; i < trials; ++i) {
        ++combine.attempts;
        const QString index =
            s.local
                ->pactl({QStringLiteral("load-module"), QStringLiteral("module-combine-sink"),
                         QStringLiteral("sink_name=reference"), QStringLiteral("slaves=%1,%2").arg(desk, tunnel)})
                .trimmed();
        if (index.isEmpty())
            continue;
        pump(settleMs);
        if (const auto offset = measureOnce(s, QStringLiteral("reference")))
            combine.offsets.push_back(*offset);
        s.local->pactl({QStringLiteral("unload-module"), index});
        pump(200);
    }
    rows.push_back(std::move(combine));
}

// The error of the probe on the local server: one monitor recorded on two streams.
void check(const Servers &s, std::vector<Row> &rows)
{
    Row r = makeRow(s, "check: desk.monitor on two streams", 0);
    r.check = true;
    progress(r);
    for (int i = 0; i < checkTrials; ++i) {
        ++r.attempts;
        StreamProbe probe(s.local->server());
        if (!probe.ok() || !probe.record({desk, desk}))
            continue;
        pump(100);
        const double sent = nowUs();
        if (!probe.play(desk, chirpAfter(0.1)))
            continue;
        pump(listenMs / 2);
        const auto recordings = probe.finish();
        if (recordings.size() != 2)
            continue;
        const auto a = chirpTime(recordings[0], sent);
        const auto b = chirpTime(recordings[1], sent);
        if (a && b)
            r.offsets.push_back((*b - *a) / 1000.0);
    }
    rows.push_back(std::move(r));
}

// ---------------------------------------------------------------------------------------------
// A link with delay: two network namespaces of the bench's own, each with a tap device on a
// vde_switch of its own, the switches joined by wirefilter. The local server runs in one, the
// remote server in the other; both are still reached through their Unix sockets.

int runTool(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class DelayedLink {
public:
    static constexpr const char *localAddress = "10.231.0.1";
    static constexpr const char *remoteAddress = "10.231.0.2";

    explicit DelayedLink(const QString &delay)
    {
        const QString tag = QString::number(::getpid());
        m_namespaces = {QStringLiteral("orvalune-near-") + tag, QStringLiteral("orvalune-far-") + tag};
        const QString addresses[] = {QString::fromLatin1(localAddress), QString::fromLatin1(remoteAddress)};
        for (int i = 0; i < 2; ++i) {
            const QString ns = m_namespaces[i];
            const QString sw = m_dir.filePath(QStringLiteral("switch%1").arg(i));
            const QString pidFile = m_dir.filePath(QStringLiteral("switch%1.pid").arg(i));
            const QString plugPid = m_dir.filePath(QStringLiteral("plug%1.pid").arg(i));
            if (!step(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), ns}))
                return;
            m_made.push_back(ns);
            const auto in = [&](const QStringList &arguments) {
                return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns} + arguments;
            };
            if (!step(QStringLiteral("ip"),
                      in({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                          QStringLiteral("up")}))
                || !step(
                    QStringLiteral("ip"),
                    in({QStringLiteral("ip"), QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"),
                        QStringLiteral("tap0"), QStringLiteral("mode"), QStringLiteral("tap")}))
                || !step(QStringLiteral("ip"),
                         in({QStringLiteral("ip"), QStringLiteral("addr"), QStringLiteral("add"),
                             addresses[i] + QStringLiteral("/24"), QStringLiteral("dev"), QStringLiteral("tap0")}))
                || !step(QStringLiteral("ip"),
                         in({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                             QStringLiteral("tap0"), QStringLiteral("up")}))
                || !daemon(QStringLiteral("vde_switch"), {QStringLiteral("-s"), sw}, pidFile)
                || !daemon(QStringLiteral("ip"),
                           in({QStringLiteral("vde_plug2tap"), QStringLiteral("-s"), sw, QStringLiteral("tap0")}),
                           plugPid))
                return;
        }
        m_ok = daemon(
            QStringLiteral("wirefilter"),
            {QStringLiteral("-v"),
             m_dir.filePath(QStringLiteral("switch0")) + QLatin1Char(':') + m_dir.filePath(QStringLiteral("switch1")),
             QStringLiteral("-d"), delay},
            m_dir.filePath(QStringLiteral("wirefilter.pid")));
    }
    ~DelayedLink()
    {
        for (auto it = m_pidFiles.rbegin(); it != m_pidFiles.rend(); ++it) {
            QFile file(*it);
            if (file.open(QIODevice::ReadOnly))
                if (const pid_t pid = pid_t(file.readAll().trimmed().toInt()); pid > 0)
                    ::kill(pid, SIGTERM);
        }
        for (const QString &ns : m_made)
            runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), ns});
    }
    DelayedLink(const DelayedLink &) = delete;
    DelayedLink &operator=(const DelayedLink &) = delete;

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    QString name(int side) const { return m_namespaces[side]; }

private:
    bool step(const QString &program, const QStringList &arguments)
    {
        QString output;
        if (runTool(program, arguments, &output) == 0)
            return true;
        m_error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") + output;
        return false;
    }
    // Tools that sit on their console unless told to detach; ended by their pid files.
    bool daemon(const QString &program, QStringList arguments, const QString &pidFile)
    {
        arguments << QStringLiteral("--daemon") << QStringLiteral("--pidfile") << pidFile;
        m_pidFiles.push_back(pidFile);
        return step(program, arguments) && pumpUntil(2000, [&] { return QFile::exists(pidFile); });
    }

    QTemporaryDir m_dir;
    QStringList m_namespaces;
    QStringList m_made;
    QStringList m_pidFiles;
    bool m_ok = false;
    QString m_error;
};

// Processes started while this lives run in the named network namespace: a new process takes
// the namespace of the thread that starts it.
class InNamespace {
public:
    explicit InNamespace(const QString &name)
    {
        m_back = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target =
            ::open(QFile::encodeName(QStringLiteral("/run/netns/") + name).constData(), O_RDONLY | O_CLOEXEC);
        m_ok = m_back >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~InNamespace()
    {
        if (m_ok)
            ::setns(m_back, CLONE_NEWNET);
        if (m_back >= 0)
            ::close(m_back);
    }
    InNamespace(const InNamespace &) = delete;
    InNamespace &operator=(const InNamespace &) = delete;
    bool ok() const { return m_ok; }

private:
    int m_back = -1;
    bool m_ok = false;
};

void overLoopback(SoundServer server, std::vector<Row> &rows)
{
    RemoteServer remote(SoundServer::PulseAudio, {sink(fern)});
    PulseFixture local(server, {sink(desk)}, {QStringLiteral("set-default-sink desk")});
    if (!remote.ok() || !local.ok()) {
        std::fprintf(stderr, "servers did not start: %s %s\n", qPrintable(remote.error()), qPrintable(local.error()));
        return;
    }
    const Servers s{&local, &remote.fixture(), {remote.host(), remote.port()}, QStringLiteral("loopback TCP")};
    check(s, rows);
    measure(s, rows);
}

void overDelayedLink(SoundServer server, const QString &delay, std::vector<Row> &rows)
{
    DelayedLink link(delay);
    if (!link.ok()) {
        std::fprintf(stderr, "no delayed link: %s\n", qPrintable(link.error()));
        return;
    }
    std::unique_ptr<PulseFixture> remote;
    {
        InNamespace far(link.name(1));
        remote = std::make_unique<PulseFixture>(
            SoundServer::PulseAudio, QList<PulseFixture::Device>{sink(fern)},
            QStringList{QStringLiteral("load-module module-native-protocol-tcp port=4713 listen=%1 auth-anonymous=1")
                            .arg(QLatin1String(DelayedLink::remoteAddress))});
    }
    std::unique_ptr<PulseFixture> local;
    {
        InNamespace near(link.name(0));
        local = std::make_unique<PulseFixture>(server, QList<PulseFixture::Device>{sink(desk)},
                                               QStringList{QStringLiteral("set-default-sink desk")});
    }
    if (!remote->ok() || !local->ok()) {
        std::fprintf(stderr, "servers did not start: %s %s\n", qPrintable(remote->error()), qPrintable(local->error()));
        return;
    }
    const Servers s{local.get(),
                    remote.get(),
                    {QLatin1String(DelayedLink::remoteAddress), 4713},
                    QStringLiteral("link %1 ms").arg(QString(delay).replace(QLatin1Char('+'), QStringLiteral(" ± ")))};
    measure(s, rows);
}

void print(const std::vector<Row> &rows, bool everyOffset)
{
    const char *const format = "%-10s  %-15s  %-34s  %6s  %6s  %9s  %9s  %9s\n";
    std::printf("\n");
    std::printf(format, "server", "network", "setup", "wanted", "trials", "median", "error", "error");
    std::printf(format, "", "", "", "ms", "ok/all", "offset ms", "med. ms", "worst ms");
    for (const Row &r : rows) {
        QByteArray median = "-", errorMedian = "-", worst = "-";
        if (!r.offsets.empty()) {
            std::vector<double> sorted = r.offsets;
            std::sort(sorted.begin(), sorted.end());
            median = QByteArray::number(sorted[sorted.size() / 2], 'f', 2);
            std::vector<double> errors;
            for (double o : r.offsets)
                errors.push_back(std::abs(o - r.wanted));
            std::sort(errors.begin(), errors.end());
            errorMedian = QByteArray::number(errors[errors.size() / 2], 'f', 2);
            worst = QByteArray::number(errors.back(), 'f', 2);
        }
        const QByteArray count = QByteArray::number(qsizetype(r.offsets.size())) + '/' + QByteArray::number(r.attempts);
        std::printf(format, qPrintable(r.server), qPrintable(r.network), qPrintable(r.setup),
                    QByteArray::number(r.wanted, 'f', 0).constData(), count.constData(), median.constData(),
                    errorMedian.constData(), worst.constData());
        if (everyOffset) {
            std::printf("%-10s    offsets:", "");
            for (double o : r.offsets)
                std::printf(" %.2f", o);
            std::printf("\n");
        }
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Arguments: "PulseAudio" and/or "PipeWire" for one local server only (default both);
    // "--offsets" to print every trial's offset; "--trials N"; "--delay D" for wirefilter's
    // delay (default 20+5: 20 ms, uniformly ± 5 ms per packet); "--no-link" for loopback only;
    // "--settle MS" for the time between activation and the chirp (default 12000); "--tunnel-latency
    // MS" for the tunnel's latency_msec (0: the server's default).
    QStringList arguments = app.arguments().mid(1);
    const bool everyOffset = arguments.removeAll(QStringLiteral("--offsets")) > 0;
    const bool noLink = arguments.removeAll(QStringLiteral("--no-link")) > 0;
    QString delay = QStringLiteral("20+5");
    for (const char *option : {"--trials", "--delay", "--settle", "--tunnel-latency"}) {
        const qsizetype at = arguments.indexOf(QLatin1String(option));
        if (at < 0 || at + 1 >= arguments.size())
            continue;
        if (QLatin1String(option) == QLatin1String("--trials"))
            trials = std::max(1, arguments[at + 1].toInt());
        else if (QLatin1String(option) == QLatin1String("--settle"))
            settleMs = std::max(0, arguments[at + 1].toInt());
        else if (QLatin1String(option) == QLatin1String("--tunnel-latency"))
            tunnelLatencyMs = std::max(0, arguments[at + 1].toInt());
        else
            delay = arguments[at + 1];
        arguments.remove(at, 2);
    }
    std::vector<Row> rows;
    for (const SoundServer server : {SoundServer::PulseAudio, SoundServer::PipeWire}) {
        if (!arguments.isEmpty() && !arguments.contains(QLatin1String(soundServerName(server)), Qt::CaseInsensitive))
            continue;
        overLoopback(server, rows);
        if (!noLink)
            overDelayedLink(server, delay, rows);
    }
    print(rows, everyOffset);
    return rows.empty() ? 1 : 0;
}
