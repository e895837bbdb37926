// How closely the members of a multi-output device play together on a real sound server, on
// PulseAudio and on PipeWire's pulse server: the measured offset between two members for delays
// 0/0 and 0/180 ms, from half a second after activation, against the server's own combining sink
// on the same sinks. Each server's measurement is first run on a case whose true offset is 0 by
// construction; that error is printed beside the figures it qualifies. The recording runs from
// before activation, so the bench also counts trials in which a member sounded before the chirp
// was sent: nothing plays then, so anything heard is left over or garbage. A second pair puts a
// member with a large reported latency beside a: a tunnel sink to a second private PulseAudio on
// 127.0.0.1, as to a speaker on another machine, recorded at the far end (the remote sink's
// monitor), so that what the compensation makes of the latency the server reports is measured too.
#include "platform/hardware/PulseAudioHardware.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"

#include "DirectTermination.h"
#include "EventPump.h"
#include "PipeWireGraph.h"
#include "PulseFixture.h"
#include "RemoteServer.h"
#include "StreamProbe.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace {

int trials = 12; // --trials N
constexpr int checkTrials = 8;
constexpr int settleMs = 500;
constexpr int listenMs = 900;

// On PipeWire a member that drives the graph shows its audio on its monitor later than a member
// that follows, with one stream feeding both in the same cycle: by 2048 samples at quantum 1024,
// by 256 at quantum 256. A null sink of the bench's own with the highest driver priority, linked
// to the capture, drives instead, so that both members follow and their monitors compare sample
// for sample.
const QString clockSink = QStringLiteral("bench-clock");
const QString directCombine = QStringLiteral("direct-combine");

PulseFixture::Device sink(const char *name, const char *bus)
{
    PulseFixture::Device d;
    d.name = QString::fromLatin1(name);
    d.description = d.name;
    d.bus = QString::fromLatin1(bus);
    return d;
}

const std::vector<float> &chirp()
{
    static const std::vector<float> signal = StreamProbe::chirp(0.03, 0.8f);
    return signal;
}

std::vector<float> chirpAfter(double seconds)
{
    std::vector<float> signal = StreamProbe::silence(seconds);
    signal.insert(signal.end(), chirp().begin(), chirp().end());
    const auto tail = StreamProbe::silence(0.1);
    signal.insert(signal.end(), tail.begin(), tail.end());
    return signal;
}

// Offset in ms by which `first` plays the chirp after `second`, both recorded in one graph
// cycle, searched from frame `from` on; none when either missed it.
std::optional<double> sampleOffset(const std::vector<std::vector<float>> &channels, std::size_t from = 0)
{
    if (channels.size() < 2 || channels[0].size() <= from)
        return std::nullopt;
    const auto after = [from](const std::vector<float> &channel) {
        return std::vector<float>(channel.begin() + std::ptrdiff_t(from), channel.end());
    };
    const double first = StreamProbe::locate(after(channels[0]), chirp());
    const double second = StreamProbe::locate(after(channels[1]), chirp());
    if (first < 0 || second < 0)
        return std::nullopt;
    return (first - second) * 1000.0 / PipeWireGraph::rate;
}

// The first frame of a recording captured at or after `us` on its own clock.
std::size_t frameAt(const StreamProbe::Recording &recording, double us)
{
    const double frame = std::ceil((us - recording.originUs) * StreamProbe::rate / 1e6);
    return frame <= 0 ? 0 : std::min(recording.samples.size(), std::size_t(frame));
}

// The same from two pulse record streams, each converted to play time with its own clock
// estimate, searched from time `fromUs` on.
std::optional<double> streamOffset(const std::vector<StreamProbe::Recording> &recordings, double fromUs = 0)
{
    if (recordings.size() != 2)
        return std::nullopt;
    double times[2];
    for (std::size_t i = 0; i < 2; ++i) {
        const StreamProbe::Recording &r = recordings[i];
        const std::size_t from = frameAt(r, fromUs);
        const double at =
            StreamProbe::locate(std::vector<float>(r.samples.begin() + std::ptrdiff_t(from), r.samples.end()), chirp());
        if (at < 0)
            return std::nullopt;
        times[i] = r.originUs + (double(from) + at) * 1e6 / StreamProbe::rate;
    }
    return (times[0] - times[1]) / 1000.0;
}

struct Row {
    enum Kind {
        Measured,
        OwnError, // the true offset is 0: the error of the measurement used on this server
        Compared, // likewise 0, for another way of measuring that the bench does not use
    };
    QString server;
    QString setup;
    double wanted = 0;
    Kind kind = Measured;
    // The check whose error qualifies a measured row; empty: the server's own.
    QString check;
    std::vector<double> offsets;
    int attempts = 0;
    // Trials in which a member sounded before the chirp was sent, of those in which the meter
    // could see that (-1: it cannot), and the loudest such sample.
    int stray = 0;
    int strayLooked = -1;
    float strayPeak = 0;
};

struct Reading {
    std::optional<double> offset;
    std::optional<float> strayPeak; // loudest sample on a member before the chirp was sent
};

struct Trial {
    std::function<bool()> up; // activation; false when it failed
    std::function<void()> down;
    QString target; // the sink an application plays to
};

// How a server's members are recorded. arm() runs before activation, measure() half a second
// after it.
class Meter {
public:
    virtual ~Meter() = default;
    virtual bool arm() = 0;
    virtual Reading measure(const QString &target) = 0;
    virtual void disarm() = 0;
};

// Both monitors in one libpulse client, each converted to play time with pa_stream_get_time.
class StreamMeter final : public Meter {
public:
    StreamMeter(const PulseFixture &server, QStringList sinks) : m_server(server), m_sinks(std::move(sinks)) {}
    bool arm() override
    {
        m_probe = std::make_unique<StreamProbe>(m_server.server());
        if (!m_probe->ok() || !m_probe->record(m_sinks))
            m_probe.reset();
        return m_probe != nullptr;
    }
    void disarm() override { m_probe.reset(); }
    Reading measure(const QString &target) override
    {
        Reading reading;
        // The recordings' times are on libpulse's clock, CLOCK_MONOTONIC, as is steady_clock.
        const double sentUs = double(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        if (m_probe && m_probe->play(target, chirpAfter(0.1))) {
            pump(listenMs);
            const auto recordings = m_probe->finish();
            reading.offset = streamOffset(recordings, sentUs);
            float peak = 0;
            for (const auto &r : recordings)
                for (std::size_t i = 0; i < frameAt(r, sentUs); ++i)
                    peak = std::max(peak, std::abs(r.samples[i]));
            reading.strayPeak = peak;
        }
        m_probe.reset();
        return reading;
    }

private:
    const PulseFixture &m_server;
    QStringList m_sinks;
    std::unique_ptr<StreamProbe> m_probe;
};

// A local member's monitor and a remote server's sink monitor, each recorded by a client of its
// own server and converted to play time with pa_stream_get_time: both times are on the same
// machine's monotonic clock.
class TwoServerMeter final : public Meter {
public:
    TwoServerMeter(const PulseFixture &local, QString localSink, const PulseFixture &remote, QString remoteSink)
        : m_local(local),
          m_remote(remote),
          m_localSink(std::move(localSink)),
          m_remoteSink(std::move(remoteSink))
    {
    }
    bool arm() override
    {
        m_localProbe = std::make_unique<StreamProbe>(m_local.server());
        m_remoteProbe = std::make_unique<StreamProbe>(m_remote.server());
        if (!m_localProbe->ok() || !m_remoteProbe->ok() || !m_localProbe->record({m_localSink})
            || !m_remoteProbe->record({m_remoteSink}))
            disarm();
        return m_localProbe != nullptr;
    }
    void disarm() override
    {
        m_localProbe.reset();
        m_remoteProbe.reset();
    }
    Reading measure(const QString &target) override
    {
        Reading reading;
        const double sentUs = double(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        if (m_localProbe && m_localProbe->play(target, chirpAfter(0.1))) {
            pump(listenMs);
            std::vector<StreamProbe::Recording> recordings = m_localProbe->finish();
            for (StreamProbe::Recording &r : m_remoteProbe->finish())
                recordings.push_back(std::move(r));
            reading.offset = streamOffset(recordings, sentUs);
            float peak = 0;
            for (const auto &r : recordings)
                for (std::size_t i = 0; i < frameAt(r, sentUs); ++i)
                    peak = std::max(peak, std::abs(r.samples[i]));
            reading.strayPeak = peak;
        }
        disarm();
        return reading;
    }

private:
    const PulseFixture &m_local;
    const PulseFixture &m_remote;
    QString m_localSink, m_remoteSink;
    std::unique_ptr<StreamProbe> m_localProbe, m_remoteProbe;
};

// Both monitors in one PipeWire capture node; the chirp comes from a libpulse client, as from
// any application.
class GraphMeter final : public Meter {
public:
    GraphMeter(const PulseFixture &server, const PipeWireGraph &graph, QStringList ports)
        : m_server(server),
          m_graph(graph),
          m_ports(std::move(ports))
    {
    }
    bool arm() override
    {
        m_capture = std::make_unique<GraphCapture>(m_graph, m_ports);
        if (!m_capture->ok())
            m_capture.reset();
        return m_capture != nullptr;
    }
    void disarm() override { m_capture.reset(); }
    Reading measure(const QString &target) override
    {
        Reading reading;
        StreamProbe probe(m_server.server());
        if (!m_capture || !probe.ok()) {
            m_capture.reset();
            return reading;
        }
        // The capture runs from before activation: what the members played before the chirp
        // was sent is no part of the offset, but worth counting.
        const std::size_t sent = m_capture->frames();
        if (probe.play(target, chirpAfter(0.1))) {
            pump(listenMs);
            const auto channels = m_capture->finish();
            reading.offset = sampleOffset(channels, sent);
            float peak = 0;
            for (std::size_t c = 0; c < 2 && c < channels.size(); ++c)
                for (std::size_t i = 0; i < sent && i < channels[c].size(); ++i)
                    peak = std::max(peak, std::abs(channels[c][i]));
            reading.strayPeak = peak;
        }
        m_capture.reset();
        return reading;
    }

private:
    const PulseFixture &m_server;
    const PipeWireGraph &m_graph;
    QStringList m_ports;
    std::unique_ptr<GraphCapture> m_capture;
};

void run(Row &row, int count, Meter &meter, const Trial &trial)
{
    std::fprintf(stderr, "%s: %s, wanted %.0f ms\n", qPrintable(row.server), qPrintable(row.setup), row.wanted);
    for (int i = 0; i < count; ++i) {
        ++row.attempts;
        if (!meter.arm())
            continue;
        if (!trial.up()) {
            meter.disarm();
            continue;
        }
        pump(settleMs);
        const Reading reading = meter.measure(trial.target);
        if (reading.offset)
            row.offsets.push_back(*reading.offset);
        if (reading.strayPeak) {
            row.strayLooked = std::max(row.strayLooked, 0) + 1;
            if (*reading.strayPeak > 1e-4f) {
                ++row.stray;
                row.strayPeak = std::max(row.strayPeak, *reading.strayPeak);
            }
        }
        trial.down();
    }
}

Row makeRow(SoundServer server, const char *setup, double wanted, Row::Kind kind = Row::Measured)
{
    Row r;
    r.server = QLatin1String(soundServerName(server));
    r.setup = QLatin1String(setup);
    r.wanted = wanted;
    r.kind = kind;
    return r;
}

std::optional<hal::AudioObjectID> deviceID(const MultiOutputController &controller, const char *uid)
{
    for (const auto &d : controller.devices())
        if (d.uid == QLatin1String(uid))
            return d.id;
    return std::nullopt;
}

// The two members of a set of trials: a and `second`, with the names the rows carry and the
// check that qualifies them (empty: the server's own).
struct Pair {
    const char *second = "b";
    const char *orvalune = "Orvalune multi-output";
    const char *combine = "module-combine-sink";
    QString check;
};

// Orvalune's multi-output on a and b, b lagging outside the server by `delay`, so that a is
// held back by it; then the server's combining sink, which knows no per-member delay, on the
// same sinks: one set of trials, reported against both wanted offsets.
void measureSetups(const PulseFixture &server, Meter &meter, std::vector<Row> &rows, const Pair &pair = {})
{
    PulseAudioHardware hw(OutputDevices::aggregateUID, server.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    std::optional<hal::AudioObjectID> a, b;
    pumpUntil(3000, [&] {
        a = deviceID(controller, "a");
        b = deviceID(controller, pair.second);
        return a && b;
    });
    for (double delay : {0.0, 180.0}) {
        Row r = makeRow(server.soundServer(), pair.orvalune, delay);
        r.check = pair.check;
        if (a && b) {
            controller.setSelected({*a, *b});
            controller.setDelayMs(*a, 0);
            controller.setDelayMs(*b, delay);
            run(r, trials, meter,
                {[&] {
                     controller.activate();
                     return controller.isActive();
                 },
                 [&] { controller.deactivate(); }, OutputDevices::aggregateUID});
        }
        rows.push_back(std::move(r));
    }

    QString index;
    Row combine = makeRow(server.soundServer(), pair.combine, 0);
    combine.check = pair.check;
    run(combine, trials, meter,
        {[&] {
             index = server
                         .pactl({QStringLiteral("load-module"), QStringLiteral("module-combine-sink"),
                                 QStringLiteral("sink_name=reference"),
                                 QStringLiteral("slaves=a,") + QLatin1String(pair.second)})
                         .trimmed();
             return !index.isEmpty();
         },
         [&] {
             server.pactl({QStringLiteral("unload-module"), index});
         },
         QStringLiteral("reference")});
    rows.push_back(combine);
    combine.wanted = 180;
    rows.push_back(std::move(combine));
}

bool hasSink(const PulseFixture &server, const QString &name)
{
    const QString sinks = server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    for (const QString &line : sinks.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.section(QLatin1Char('\t'), 1, 1) == name)
            return true;
    return false;
}

// PipeWire's combine-stream module on its own: pipewire-pulse 0.3.65 loads the same module for
// module-combine-sink, in its own process; here it runs in a process of the bench's (pipewire -c),
// with the configuration a user would write for it. Loading it into the daemon itself would take a
// configuration file read at start-up, that is a server restart per trial.
void measureDirectCombine(const PulseFixture &server, const PipeWireGraph &graph, Meter &meter, std::vector<Row> &rows)
{
    const QString config = graph.directory() + QStringLiteral("/combine-stream.conf");
    QFile file(config);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QStringLiteral(R"(context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-combine-stream
      args = {
          combine.mode = sink
          node.name = "%1"
          node.description = "%1"
          combine.props = { audio.position = [ FL FR ] }
          stream.props = { stream.dont-remix = true }
          stream.rules = [
              { matches = [ { media.class = "Audio/Sink" node.name = "a" }
                            { media.class = "Audio/Sink" node.name = "b" } ]
                actions = { create-stream = { } } }
          ]
      }
    }
]
)")
                       .arg(directCombine)
                       .toUtf8());
    file.close();

    std::unique_ptr<QProcess> host;
    const auto unloadDirect = [&] {
        if (host)
            PipeWireGraph::stop(*host);
        host.reset();
        pumpUntil(2000, [&] { return !hasSink(server, directCombine); });
    };
    const QString prefix = QStringLiteral("output.") + directCombine;
    Row r = makeRow(server.soundServer(), "combine-stream, own process", 0);
    run(r, trials, meter,
        {[&] {
             host = graph.start(QStringLiteral("pipewire"), {QStringLiteral("-c"), config});
             if (graph.waitForPorts({prefix + QStringLiteral("_a:output_FL"), prefix + QStringLiteral("_b:output_FL")})
                 && pumpUntil(2000, [&] { return hasSink(server, directCombine); }))
                 return true;
             unloadDirect();
             return false;
         },
         unloadDirect, directCombine});
    rows.push_back(r);
    r.wanted = 180;
    rows.push_back(std::move(r));
}

const QString tunnelSink = QStringLiteral("t");

// a and a tunnel sink to the sink "remote" of a second PulseAudio, which plays what the tunnel
// sends; the remote server runs without the session bus, as another machine's would.
void measureTunnel(const PulseFixture &server, std::vector<Row> &rows)
{
    const RemoteServer remote(SoundServer::PulseAudio, {sink("remote", "usb")});
    if (!remote.ok()) {
        std::fprintf(stderr, "the remote PulseAudio did not start: %s\n", qPrintable(remote.error()));
        return;
    }
    int code = -1;
    const QString index = server.pactl(remote.tunnelArguments(QStringLiteral("remote"), tunnelSink), &code).trimmed();
    if (code != 0 || !pumpUntil(5000, [&] { return hasSink(server, tunnelSink); })) {
        std::fprintf(stderr, "%s: the tunnel sink did not load\n", soundServerName(server.soundServer()));
        return;
    }
    // The tunnel's latency estimate settles once its stream runs.
    pump(1000);
    std::printf("%s: tunnel sink reports %s, flags %s\n", soundServerName(server.soundServer()),
                qPrintable(server.sinkField(tunnelSink, QStringLiteral("Latency"))),
                qPrintable(server.sinkField(tunnelSink, QStringLiteral("Flags"))));
    std::fflush(stdout);
    // The error of that way of measuring where the true offset is 0: one monitor, recorded by
    // two clients.
    Row own = makeRow(server.soundServer(), "check: a.monitor, two clients", 0, Row::Compared);
    TwoServerMeter twice(server, QStringLiteral("a"), server, QStringLiteral("a"));
    run(own, checkTrials, twice, {[] { return true; }, [] {}, QStringLiteral("a")});
    rows.push_back(std::move(own));
    TwoServerMeter meter(server, QStringLiteral("a"), remote.fixture(), QStringLiteral("remote"));
    Pair pair;
    pair.second = "t";
    pair.orvalune = "Orvalune, a + tunnel";
    pair.combine = "module-combine-sink, a + tunnel";
    pair.check = QStringLiteral("check: a.monitor, two clients");
    measureSetups(server, meter, rows, pair);
    server.pactl({QStringLiteral("unload-module"), index});
}

// PulseAudio: one sink's monitor recorded by two streams of the probe.
void checkStreams(const PulseFixture &server, std::vector<Row> &rows)
{
    Row r = makeRow(server.soundServer(), "check: a.monitor on two streams", 0, Row::OwnError);
    StreamMeter meter(server, {QStringLiteral("a"), QStringLiteral("a")});
    run(r, checkTrials, meter, {[] { return true; }, [] {}, QStringLiteral("a")});
    rows.push_back(std::move(r));
}

// PipeWire: one playback node feeding a and b in the same cycle, recorded by the capture node
// while a pulse playback stream joins the graph as the chirp's does in a trial (it may change the
// quantum); then the same case recorded by two pulse record streams, and by the capture node
// without the clock sink.
void checkGraph(const PulseFixture &server, const PipeWireGraph &graph, std::vector<Row> &rows)
{
    enum Way { Capture, Streams, Unclocked };
    const struct {
        Way way;
        const char *setup;
        Row::Kind kind;
        int count;
    } ways[] = {
        {Capture, "check: one stream into a and b", Row::OwnError, checkTrials},
        {Streams, "  same, two pulse record streams", Row::Compared, checkTrials / 2},
        {Unclocked, "  same, without the clock sink", Row::Compared, 3},
    };
    const QStringList members{QStringLiteral("a:monitor_FL"), QStringLiteral("b:monitor_FL")};
    std::fprintf(stderr, "%s: checks\n", soundServerName(server.soundServer()));
    for (const auto &w : ways) {
        Row r = makeRow(server.soundServer(), w.setup, 0, w.kind);
        for (int i = 0; i < w.count; ++i) {
            ++r.attempts;
            // The clock keeps a and b followers for the pulse streams too: a driving member's
            // monitor lags.
            GraphCapture capture(
                graph, w.way == Unclocked ? members : members + QStringList{clockSink + QStringLiteral(":monitor_FL")});
            StreamProbe probe(server.server());
            if (!capture.ok() || !probe.ok())
                continue;
            if (w.way == Streams ? !probe.record({QStringLiteral("a"), QStringLiteral("b")})
                                 : !probe.play(clockSink, StreamProbe::silence(0.05)))
                continue;
            GraphPlayer player(graph, {QStringLiteral("a:playback_FL"), QStringLiteral("b:playback_FL")},
                               chirpAfter(0.3));
            if (!player.ok())
                continue;
            pump(listenMs);
            const auto channels = capture.finish();
            const auto offset = w.way == Streams ? streamOffset(probe.finish()) : sampleOffset(channels);
            if (offset)
                r.offsets.push_back(*offset);
        }
        rows.push_back(std::move(r));
    }
}

struct Errors {
    double median = 0, p95 = 0, worst = 0;
};

Errors errorsOf(const Row &r)
{
    std::vector<double> errors;
    for (double o : r.offsets)
        errors.push_back(std::abs(o - r.wanted));
    std::sort(errors.begin(), errors.end());
    Errors e;
    if (errors.empty())
        return e;
    e.median = errors[errors.size() / 2];
    // Nearest rank: with 12 trials or fewer the p95 is the worst.
    e.p95 = errors[std::size_t(std::ceil(0.95 * double(errors.size()))) - 1];
    e.worst = errors.back();
    return e;
}

void print(const std::vector<Row> &rows, bool everyOffset)
{
    const char *const format = "%-10s  %-33s  %6s  %6s  %9s  %26s  %11s  %15s\n";
    std::printf("\n");
    std::printf(format, "server", "setup", "wanted", "trials", "median", "offset error med / p95 / worst",
                "meas. error", "sound before");
    std::printf(format, "", "", "ms", "ok/all", "offset ms", "ms", "p95 ms", "chirp (peak)");
    for (const Row &r : rows) {
        const Row *own = nullptr;
        for (const Row &o : rows)
            if (o.server == r.server
                && (r.check.isEmpty() ? o.kind == Row::OwnError : o.kind != Row::Measured && o.setup == r.check))
                own = &o;
        QByteArray measurement = "-";
        if (r.kind == Row::Measured)
            measurement = own && !own->offsets.empty() ? QByteArray::number(errorsOf(*own).p95, 'f', 2) : "unknown";
        QByteArray stray = "-";
        if (r.strayLooked >= 0) {
            stray = QByteArray::number(r.stray) + '/' + QByteArray::number(r.strayLooked);
            if (r.stray > 0)
                stray += " (" + QByteArray::number(double(r.strayPeak), 'g', 2) + ')';
        }
        const QByteArray trialCount =
            QByteArray::number(qsizetype(r.offsets.size())) + '/' + QByteArray::number(r.attempts);
        QByteArray median = "-", errors = "no measurement";
        if (!r.offsets.empty()) {
            std::vector<double> sorted = r.offsets;
            std::sort(sorted.begin(), sorted.end());
            median = QByteArray::number(sorted[sorted.size() / 2], 'f', 2);
            const Errors e = errorsOf(r);
            errors = QStringLiteral("%1 / %2 / %3")
                         .arg(e.median, 8, 'f', 2)
                         .arg(e.p95, 6, 'f', 2)
                         .arg(e.worst, 6, 'f', 2)
                         .toLatin1();
        }
        std::printf(format, qPrintable(r.server), qPrintable(r.setup), QByteArray::number(r.wanted, 'f', 0).constData(),
                    trialCount.constData(), median.constData(), errors.constData(), measurement.constData(),
                    stray.constData());
        if (everyOffset) {
            std::printf("%-10s    offsets:", "");
            for (double o : r.offsets)
                std::printf(" %.2f", o);
            std::printf("\n");
        }
    }
    std::fflush(stdout);
}

bool measurePulseAudio(std::vector<Row> &rows)
{
    PulseFixture server(SoundServer::PulseAudio, {sink("a", "usb"), sink("b", "bluetooth")});
    if (!server.ok()) {
        std::fprintf(stderr, "PulseAudio did not start: %s\n", qPrintable(server.error()));
        return false;
    }
    checkStreams(server, rows);
    StreamMeter meter(server, {QStringLiteral("a"), QStringLiteral("b")});
    measureSetups(server, meter, rows);
    measureTunnel(server, rows);
    return true;
}

bool measurePipeWire(std::vector<Row> &rows)
{
    PulseFixture server(SoundServer::PipeWire, {sink("a", "usb"), sink("b", "bluetooth")},
                        {QStringLiteral("load-module module-null-sink sink_name=%1 rate=48000 channels=2 "
                                        "sink_properties='device.description=\"Bench clock\" priority.driver=30000'")
                             .arg(clockSink)});
    if (!server.ok()) {
        std::fprintf(stderr, "PipeWire did not start: %s\n", qPrintable(server.error()));
        return false;
    }
    PipeWireGraph graph(server);
    if (!graph.ok()) {
        std::fprintf(stderr, "PipeWire graph tools: %s\n", qPrintable(graph.error()));
        return false;
    }
    checkGraph(server, graph, rows);
    GraphMeter meter(
        server, graph,
        {QStringLiteral("a:monitor_FL"), QStringLiteral("b:monitor_FL"), clockSink + QStringLiteral(":monitor_FL")});
    measureSetups(server, meter, rows);
    measureDirectCombine(server, graph, meter, rows);
    measureTunnel(server, rows);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Arguments: "PulseAudio" and/or "PipeWire" to run one server only (default both);
    // "--offsets" to print every trial's offset as well; "--trials N" for more trials per row.
    QStringList arguments = app.arguments().mid(1);
    const bool everyOffset = arguments.removeAll(QStringLiteral("--offsets")) > 0;
    const qsizetype trialsAt = arguments.indexOf(QStringLiteral("--trials"));
    if (trialsAt >= 0 && trialsAt + 1 < arguments.size()) {
        trials = std::max(1, arguments[trialsAt + 1].toInt());
        arguments.remove(trialsAt, 2);
    }
    const auto wanted = [&](SoundServer server) {
        return arguments.isEmpty() || arguments.contains(QLatin1String(soundServerName(server)), Qt::CaseInsensitive);
    };
    std::vector<Row> rows;
    bool ok = true;
    if (wanted(SoundServer::PulseAudio))
        ok = measurePulseAudio(rows) && ok;
    if (wanted(SoundServer::PipeWire))
        ok = measurePipeWire(rows) && ok;
    print(rows, everyOffset);
    return ok ? 0 : 1;
}
