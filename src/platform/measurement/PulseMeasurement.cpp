/*
 * Plays a test signal on one sink while recording a microphone and that sink's monitor, then hands
 * both recordings back with the clock time of their first samples. measure() checks the names and
 * connects the two record streams. libpulse's callbacks fill the recorders on the loop thread, and
 * poll(), driven by a timer on the main thread, starts the player, watches for failure and
 * collects the take. Both threads share State, which the main thread touches only under the loop
 * lock once callbacks can run. Every way out of a measurement passes through end(), which empties
 * the recorders for the next one.
 */
#include "platform/measurement/PulseMeasurement.h"

#include "platform/pulse/PulseConnection.h"

#include <algorithm>
#include <utility>

using measurement::Failure;
using measurement::Microphone;
using measurement::Take;
using pulse::Clock;
using pulse::Locked;
using pulse::LoopLock;

namespace {

// The end of one bounded wait, counted from this call. A caller that waits in several steps takes
// it once and passes it on, so that the steps share one limit.
Clock::time_point deadline()
{
    return Clock::now() + pulse::roundTripTimeout;
}

QString errorText(int error)
{
    return QString::fromUtf8(pa_strerror(error));
}

// Recording starts this long before the signal is handed to the server.
constexpr double kPreRollSeconds = 0.05;
// How long the server may take beyond the signal and its tail before the take is given up.
constexpr std::chrono::seconds kSlack{3};

// One record stream and what it has delivered. The read callback holds a pointer to the recorder,
// so it has to stay at its address while the stream is connected; both are members of State for
// that reason.
struct Recorder {
    pulse::Stream stream;
    std::vector<float> samples;
    // The monotonic time of sample 0, one estimate per read.
    std::vector<double> origins;

    // The median of the estimates, so that a few reads with a delayed or jumpy time do not shift
    // the result as they would a mean. With estimates 1000, 5000 and 1010 the index is 3 / 2 = 1
    // and the result 1010; an even count takes the upper of the two middle values. Without any
    // estimate it is 0.
    double origin() const
    {
        if (origins.empty())
            return 0;
        std::vector<double> sorted = origins;
        // Only the middle element has to be in its place, so a full sort is not needed. It
        // reorders its input, hence the copy of origins.
        std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

} // namespace

// Everything a measurement shares between the main thread and the loop thread. The methods that
// take a LoopLock are called with the loop held; the static read() and the stream callbacks run on
// the loop thread, which holds it already.
class PulseMeasurement::State {
public:
    explicit State(QString server) : m_connection(std::move(server), pulse::PulseConnection::Reconnect::onDemand) {}
    ~State()
    {
        {
            // The streams end while the connection still runs, because end() waits for their state
            // changes. The inner block gives the lock back before close().
            LoopLock held = m_connection.lock();
            end(held);
        }
        m_connection.close();
    }

    pulse::PulseConnection m_connection;
    Recorder m_microphone;
    Recorder m_reference;
    pulse::Stream m_player;
    std::vector<float> m_signal;
    // Samples of m_signal already given to the server; the write callback advances it and plays
    // silence once it reaches the signal's size.
    std::size_t m_written = 0;
    std::size_t m_startAt = 0; // reference samples recorded when the player was connected
    // The same mark for the microphone. The two streams start at different moments, so each needs
    // its own count.
    std::size_t m_microphoneStartAt = 0;
    std::size_t m_tail = 0;
    int m_rate = 0;
    QString m_sink;
    QString m_monitor;
    // When poll() stops waiting for samples and reports a timeout.
    Clock::time_point m_giveUp;
    std::function<void(std::optional<Take>, std::optional<Failure>)> m_done;

    LoopLock lock() const { return m_connection.lock(); }

    // Ends every stream and waits (bounded) until the server has let go of them.
    void end(LoopLock &held)
    {
        // One limit for all three streams together, not one for each.
        const auto until = deadline();
        for (pulse::Stream *s : {&m_player, &m_microphone.stream, &m_reference.stream}) {
            if (!*s)
                continue;
            pa_stream *stream = s->get();
            // The data callbacks go first, so that nothing is added to a recorder or taken from
            // the signal during the wait. The state callback stays until after it, since its
            // signal is what wakes waitUntil.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            // A stream that has already failed or ended is not disconnected again, and there is
            // nothing to wait for.
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && pa_stream_disconnect(stream) == 0)
                m_connection.waitUntil(held, until,
                                       [stream] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            s->reset();
        }
        // Samples and origins go too, so anything poll() wants to keep has to be moved out before
        // end() is called.
        m_microphone = {};
        m_reference = {};
        m_signal.clear();
        m_written = 0;
    }

    // The monitor's name of a sink, or of a source itself; none when it does not exist.
    std::optional<QString> lookUp(LoopLock &held, const QString &name, bool sink)
    {
        struct Query {
            const pulse::PulseConnection &connection;
            bool done = false;
            std::optional<QString> found;
        } query{m_connection, false, {}};
        const QByteArray bytes = name.toUtf8();
        pa_context *context = m_connection.context(held);
        // The callback runs once with the entry and eol 0, then once more with eol set. An unknown
        // name brings only a last call with a negative eol, which leaves found empty.
        pulse::Operation op(sink ? pa_context_get_sink_info_by_name(
                                context, bytes.constData(),
                                [](pa_context *, const pa_sink_info *info, int eol, void *user) {
                                    auto *q = static_cast<Query *>(user);
                                    if (info && info->monitor_source_name)
                                        q->found = QString::fromUtf8(info->monitor_source_name);
                                    if (eol != 0) {
                                        q->done = true;
                                        q->connection.signal(Locked::inCallback());
                                    }
                                },
                                &query)
                                 : pa_context_get_source_info_by_name(
                                     context, bytes.constData(),
                                     [](pa_context *, const pa_source_info *info, int eol, void *user) {
                                         auto *q = static_cast<Query *>(user);
                                         if (info && info->name)
                                             q->found = QString::fromUtf8(info->name);
                                         if (eol != 0) {
                                             q->done = true;
                                             q->connection.signal(Locked::inCallback());
                                         }
                                     },
                                     &query));
        if (op) {
            // The operation's state is checked as well because a lost connection cancels it
            // without a last callback; waiting for done alone would then use up the whole
            // deadline.
            const bool settled = m_connection.waitUntil(held, deadline(), [&] {
                return query.done || pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING;
            });
            if (!settled)
                pa_operation_cancel(op.get()); // the query lives on this stack frame
        }
        // None also stands for a server error or a timeout; the caller cannot tell these from a
        // name that does not exist.
        return query.found;
    }

    // Runs in the read callback on the loop thread. It empties the stream's buffer, then adds one
    // estimate of the start time for the whole call, however many fragments there were.
    static void read(pa_stream *s, Recorder &recorder)
    {
        const void *data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            // Zero bytes means the buffer is empty, and then there is nothing to drop. Any other
            // successful peek has to be followed by pa_stream_drop, or the next peek returns the
            // same fragment.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                break;
            const std::size_t count = bytes / sizeof(float);
            // A hole has a length but no data. It is filled with zeros because a sample's index
            // stands for its time: leaving the hole out would move all later samples forward.
            if (data)
                recorder.samples.insert(recorder.samples.end(), static_cast<const float *>(data),
                                        static_cast<const float *>(data) + count);
            else
                recorder.samples.insert(recorder.samples.end(), count, 0.0f); // a hole
            pa_stream_drop(s);
        }
        // The stream's time now against the monotonic clock now: when sample 0 was taken.
        pa_usec_t streamTime = 0;
        // With the clock at 5,000,000 µs and the stream at 200,000 µs, sample 0 was taken at
        // 4,800,000 µs. The call fails until the first timing data has come from the server, and
        // such a read adds no estimate.
        if (pa_stream_get_time(s, &streamTime) == 0)
            recorder.origins.push_back(double(pa_rtclock_now()) - double(streamTime));
    }

    // Creates a mono float stream at m_rate and asks the server to connect it to the source.
    // Returns an error text, or none once the request is on its way; a refusal by the server comes
    // later as a bad stream state, which poll() looks for. After an error the stream may still be
    // in the recorder, and end() releases it.
    std::optional<QString> record(LoopLock &held, Recorder &recorder, const QString &source)
    {
        pa_context *context = m_connection.context(held);
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, std::uint32_t(m_rate), 1};
        pulse::Proplist props(pa_proplist_new());
        pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "test");
        recorder.stream.reset(pa_stream_new_with_proplist(context, "Einmessen", &format, nullptr, props.get()));
        if (!recorder.stream)
            return errorText(pa_context_errno(context));
        // The callback only wakes whoever waits on the loop; the waiting code reads the state
        // itself.
        pa_stream_set_state_callback(
            recorder.stream.get(),
            [](pa_stream *, void *self) { static_cast<State *>(self)->m_connection.signal(Locked::inCallback()); },
            this);
        pa_stream_set_read_callback(
            recorder.stream.get(), [](pa_stream *s, std::size_t, void *r) { read(s, *static_cast<Recorder *>(r)); },
            &recorder);
        pa_buffer_attr attr{};
        attr.maxlength = std::uint32_t(-1);
        // Asks for fragments of 5 ms, which at 48000 Hz are 240 samples or 960 bytes. Short
        // fragments bring frequent reads, and so many estimates for the median.
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(5 * PA_USEC_PER_MSEC, &format));
        const QByteArray name = source.toUtf8();
        // The timing flags keep pa_stream_get_time supplied between the server's updates.
        // DONT_MOVE ties the stream to its source, so that one recording cannot continue on
        // another device.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE
                                             | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(recorder.stream.get(), name.constData(), &attr, flags) < 0)
            return errorText(pa_context_errno(context));
        return std::nullopt;
    }

    // The counterpart of record() for the signal, with the same meaning of the return value. It
    // asks for no timing updates, since the time of playback is taken from the monitor's
    // recording.
    std::optional<QString> play(LoopLock &held)
    {
        pa_context *context = m_connection.context(held);
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, std::uint32_t(m_rate), 1};
        pulse::Proplist props(pa_proplist_new());
        pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "test");
        m_player.reset(pa_stream_new_with_proplist(context, "Einmessen", &format, nullptr, props.get()));
        if (!m_player)
            return errorText(pa_context_errno(context));
        pa_stream_set_state_callback(
            m_player.get(),
            [](pa_stream *, void *self) { static_cast<State *>(self)->m_connection.signal(Locked::inCallback()); },
            this);
        pa_stream_set_write_callback(
            m_player.get(),
            [](pa_stream *s, std::size_t bytes, void *self) {
                auto *state = static_cast<State *>(self);
                // Starts as silence, so whatever the signal no longer covers is sent as zeros. The
                // stream is thus kept supplied through the tail until end() closes it.
                std::vector<float> chunk(bytes / sizeof(float), 0.0f);
                for (float &v : chunk)
                    if (state->m_written < state->m_signal.size())
                        v = state->m_signal[state->m_written++];
                // Without a free callback libpulse copies the data, so the chunk may go at the end
                // of this function.
                pa_stream_write(s, chunk.data(), chunk.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
            },
            this);
        pa_buffer_attr attr{};
        attr.maxlength = std::uint32_t(-1);
        // A buffer of 50 ms, at 48000 Hz 2400 samples or 9600 bytes. The fields set to -1 are left
        // to the server.
        attr.tlength = std::uint32_t(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &format));
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        const QByteArray name = m_sink.toUtf8();
        if (pa_stream_connect_playback(m_player.get(), name.constData(), &attr,
                                       pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE), nullptr,
                                       nullptr)
            < 0)
            return errorText(pa_context_errno(context));
        return std::nullopt;
    }
};

PulseMeasurement::PulseMeasurement(QString server, QObject *parent)
    : QObject(parent),
      d(std::make_unique<State>(std::move(server)))
{
    // This interval bounds how late a finished recording is noticed, so a take may hold somewhat
    // more samples than were waited for.
    m_poll.setInterval(10);
    connect(&m_poll, &QTimer::timeout, this, &PulseMeasurement::poll);
}

PulseMeasurement::~PulseMeasurement()
{
    // A measurement still running ends without an answer: its handler goes with State, and answers
    // already queued are bound to this object and go with it.
    m_poll.stop();
}

// Real sources come first and monitors after them, each in the server's order. The list is empty
// when there is no connection. Connecting and listing share one deadline.
QList<Microphone> PulseMeasurement::microphones()
{
    LoopLock held = d->lock();
    const auto until = deadline();
    if (d->m_connection.ensureReady(held, until))
        return {};
    struct Query {
        const pulse::PulseConnection &connection;
        bool done = false;
        QList<Microphone> real, monitors;
    } query{d->m_connection, false, {}, {}};
    pulse::Operation op(pa_context_get_source_info_list(
        d->m_connection.context(held),
        [](pa_context *, const pa_source_info *info, int eol, void *user) {
            auto *q = static_cast<Query *>(user);
            if (info && info->name) {
                Microphone m{QString::fromUtf8(info->name),
                             QString::fromUtf8(info->description ? info->description : info->name),
                             info->monitor_of_sink != PA_INVALID_INDEX};
                (m.isMonitor ? q->monitors : q->real).append(m);
            }
            if (eol != 0) {
                q->done = true;
                q->connection.signal(Locked::inCallback());
            }
        },
        &query));
    if (op) {
        const bool settled = d->m_connection.waitUntil(
            held, until, [&] { return query.done || pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
        // The callback writes to query, which is a local variable, so it must not run after this
        // function returns.
        if (!settled)
            pa_operation_cancel(op.get());
    }
    return query.real + query.monitors;
}

QString PulseMeasurement::defaultMicrophone()
{
    LoopLock held = d->lock();
    const auto until = deadline();
    if (d->m_connection.ensureReady(held, until))
        return {};
    struct Query {
        const pulse::PulseConnection &connection;
        bool done = false;
        QString name;
    } query{d->m_connection, false, {}};
    // Server information comes in a single callback with no end marker, so done is set in that one
    // call. The name stays empty when the server has no default source or does not answer.
    pulse::Operation op(pa_context_get_server_info(
        d->m_connection.context(held),
        [](pa_context *, const pa_server_info *info, void *user) {
            auto *q = static_cast<Query *>(user);
            if (info && info->default_source_name)
                q->name = QString::fromUtf8(info->default_source_name);
            q->done = true;
            q->connection.signal(Locked::inCallback());
        },
        &query));
    if (op) {
        const bool settled = d->m_connection.waitUntil(
            held, until, [&] { return query.done || pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
        if (!settled)
            pa_operation_cancel(op.get());
    }
    return query.name;
}

void PulseMeasurement::measure(const QString &sink, const QString &source, std::vector<float> signal, int rate,
                               double tailSeconds,
                               std::function<void(std::optional<Take>, std::optional<Failure>)> done)
{
    // A measurement still running is dropped without a call of its handler.
    cancel();
    // Failures are reported from the event loop, so the handler never runs inside measure() or
    // under the loop lock. The lambda keeps its own copy of done, because the original is moved
    // into State further down.
    auto failLater = [this, done](const Failure &failure) {
        QTimer::singleShot(0, this, [done, failure] { done(std::nullopt, failure); });
    };
    LoopLock held = d->lock();
    if (auto error = d->m_connection.ensureReady(held, deadline())) {
        failLater({Failure::Kind::server, *error});
        return;
    }
    // The monitor's name serves twice: it proves that the sink exists, and it is the source of the
    // reference recording.
    const auto monitor = d->lookUp(held, sink, true);
    if (!monitor) {
        failLater({Failure::Kind::sinkMissing, sink});
        return;
    }
    if (!d->lookUp(held, source, false)) {
        failLater({Failure::Kind::sourceMissing, source});
        return;
    }
    d->m_sink = sink;
    d->m_monitor = *monitor;
    d->m_rate = rate;
    d->m_signal = std::move(signal);
    d->m_tail = std::size_t(tailSeconds * rate);
    // A signal of 48000 samples at 48000 Hz with a tail of 0.5 s gives 1500 ms, and with kSlack
    // the take is given up after 4.5 s.
    d->m_giveUp = Clock::now()
        + std::chrono::milliseconds(qint64((double(d->m_signal.size()) / rate + tailSeconds) * 1000)) + kSlack;
    // Only the recordings start here; poll() starts the player once both deliver samples. If the
    // second fails, end() takes the first down with it.
    std::optional<QString> error = d->record(held, d->m_microphone, source);
    if (!error)
        error = d->record(held, d->m_reference, *monitor);
    if (error) {
        d->end(held);
        failLater({Failure::Kind::server, *error});
        return;
    }
    d->m_done = std::move(done);
    m_poll.start();
}

void PulseMeasurement::cancel()
{
    m_poll.stop();
    LoopLock held = d->lock();
    d->m_done = nullptr;
    d->end(held);
}

// One step of the measurement, repeated by the timer: check for failure, start the player once,
// then wait for enough samples. The lock is held throughout, so no callback changes the recorders
// while they are compared or moved.
void PulseMeasurement::poll()
{
    LoopLock held = d->lock();
    // The single way out of a running measurement. The handler is taken out first and called from
    // the event loop after the streams have ended, so it can start another measurement at once.
    auto finish = [&](std::optional<Take> take, const std::optional<Failure> &failure) {
        m_poll.stop();
        auto done = std::exchange(d->m_done, nullptr);
        d->end(held);
        if (done)
            QTimer::singleShot(0, this, [done, take = std::move(take), failure] { done(take, failure); });
    };
    // A stream not yet created counts as good, because the player does not exist during the
    // pre-roll.
    auto bad = [](const pulse::Stream &s) { return s && !PA_STREAM_IS_GOOD(pa_stream_get_state(s.get())); };
    if (bad(d->m_microphone.stream)) {
        finish(std::nullopt, Failure{Failure::Kind::sourceMissing, {}});
        return;
    }
    if (bad(d->m_reference.stream) || bad(d->m_player)) {
        finish(std::nullopt, Failure{Failure::Kind::sinkMissing, {}});
        return;
    }
    if (Clock::now() > d->m_giveUp) {
        finish(std::nullopt, Failure{Failure::Kind::server, errorText(PA_ERR_TIMEOUT)});
        return;
    }
    // At 48000 Hz this is 2400 samples.
    const std::size_t preRoll = std::size_t(kPreRollSeconds * d->m_rate);
    if (!d->m_player) {
        // Both recordings must run before the signal goes out.
        if (d->m_microphone.samples.size() < preRoll || d->m_reference.samples.size() < preRoll)
            return;
        // The samples so far are counted in each recording, so that the wait below covers the full
        // signal and tail after this point. They stay in the take, whose origins refer to sample
        // 0.
        d->m_startAt = d->m_reference.samples.size();
        d->m_microphoneStartAt = d->m_microphone.samples.size();
        if (auto error = d->play(held))
            finish(std::nullopt, Failure{Failure::Kind::server, *error});
        return;
    }
    // For a signal of 48000, a tail of 24000 and a player started at sample 2880, the recording
    // has to reach 74880 samples. Both recordings have to get there.
    const std::size_t wanted = d->m_signal.size() + d->m_tail;
    if (d->m_reference.samples.size() < d->m_startAt + wanted
        || d->m_microphone.samples.size() < d->m_microphoneStartAt + wanted)
        return;
    Take take;
    take.rate = d->m_rate;
    take.microphone = std::move(d->m_microphone.samples);
    take.reference = std::move(d->m_reference.samples);
    // The estimates are still there after the samples were moved out, but finish() clears them, so
    // they are read before it.
    take.microphoneOriginUs = d->m_microphone.origin();
    take.referenceOriginUs = d->m_reference.origin();
    finish(std::move(take), std::nullopt);
}
