#include "platform/engine/PulseEngine.h"

#include "platform/pulse/PulseConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

using engine::AudioFormat;
using engine::AudioPCMBuffer;
using pulse::Clock;
using pulse::Locked;
using pulse::LoopLock;

namespace {

// How far the server is kept ahead: enough that a busy desktop does not underrun; stopping
// flushes it, so the tone still ends at once.
constexpr pa_usec_t kTargetLatency = 250 * PA_USEC_PER_MSEC;

QString errorText(int error)
{
    return QString::fromUtf8(pa_strerror(error));
}

Clock::time_point deadline()
{
    return Clock::now() + pulse::roundTripTimeout;
}

} // namespace

// The playback stream and the looped samples it is fed from. They are shared with the loop
// thread's callbacks, so every member function takes the proof that the loop is locked.
class PulseEngine::State {
public:
    explicit State(QString server) : m_connection(std::move(server), pulse::PulseConnection::Reconnect::onDemand) {}

    ~State()
    {
        {
            LoopLock held = m_connection.lock();
            endStream(held, deadline());
        }
        m_connection.close();
    }

    LoopLock lock() const { return m_connection.lock(); }

    // The format of the stream the next start makes.
    void connectPlayer(const AudioFormat &format)
    {
        m_playerFormat = format;
        m_playerConnected = true;
    }

    // The default sink's format; remembers why the server could not be reached.
    AudioFormat queryFormat(LoopLock &held)
    {
        const auto until = deadline();
        m_unreachable = m_connection.ensureReady(held, until);
        if (m_unreachable)
            return kUnreachableFormat;
        struct Query {
            const pulse::PulseConnection &connection;
            bool done = false;
            bool found = false;
            pa_sample_spec sampleSpec{};
        } query{m_connection};
        pulse::Operation op(pa_context_get_sink_info_by_name(
            m_connection.context(held), "@DEFAULT_SINK@",
            [](pa_context *, const pa_sink_info *info, int eol, void *user) {
                auto *q = static_cast<Query *>(user);
                if (info && !q->found) {
                    q->sampleSpec = info->sample_spec;
                    q->found = true;
                }
                if (eol != 0) {
                    q->done = true;
                    q->connection.signal(Locked::inCallback());
                }
            },
            &query));
        if (op) {
            // A connection that fails meanwhile cancels the query without calling back.
            const bool settled = m_connection.waitUntil(
                held, until, [&] { return query.done || pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
            if (!settled)
                pa_operation_cancel(op.get()); // the query lives on this stack frame
        }
        if (query.found && pa_sample_spec_valid(&query.sampleSpec))
            return {double(query.sampleSpec.rate), query.sampleSpec.channels, true};
        return kUnreachableFormat;
    }

    // A corked playback stream on the default sink, ready for its first samples.
    std::optional<QString> openStream(LoopLock &held)
    {
        const auto until = deadline();
        // A server the format query just failed to reach is not waited for a second time.
        if (auto error = std::exchange(m_unreachable, std::nullopt))
            return error;
        if (auto error = m_connection.ensureReady(held, until))
            return error;
        if (m_stream || !m_playerConnected)
            return std::nullopt;

        const AudioFormat &f = m_playerFormat;
        pa_sample_spec sampleSpec{};
        sampleSpec.format = PA_SAMPLE_FLOAT32NE;
        sampleSpec.rate = f.sampleRate >= 1 && f.sampleRate < 4294967296.0 ? std::uint32_t(f.sampleRate) : 0;
        sampleSpec.channels = f.channelCount <= PA_CHANNELS_MAX ? std::uint8_t(f.channelCount) : 0;
        if (!f.isFloat32 || !pa_sample_spec_valid(&sampleSpec))
            return errorText(PA_ERR_NOTSUPPORTED);
        pa_channel_map map;
        pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);

        pa_context *context = m_connection.context(held);
        pulse::Proplist props(pa_proplist_new());
        pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "test");
        m_stream.reset(pa_stream_new_with_proplist(context, "Testton", &sampleSpec, &map, props.get()));
        if (!m_stream)
            return errorText(pa_context_errno(context));
        m_channels = sampleSpec.channels;
        pa_stream_set_state_callback(
            m_stream.get(),
            [](pa_stream *, void *self) { static_cast<State *>(self)->m_connection.signal(Locked::inCallback()); },
            this);
        pa_stream_set_write_callback(
            m_stream.get(),
            [](pa_stream *, std::size_t bytes, void *self) {
                static_cast<State *>(self)->fill(Locked::inCallback(), bytes);
            },
            this);

        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(pa_usec_to_bytes(kTargetLatency, &sampleSpec));
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        // Corked until play(), so that the first thing heard is the tone's first frame.
        const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(m_stream.get(), nullptr, &attr, flags, nullptr, nullptr) < 0) {
            const QString text = errorText(pa_context_errno(context));
            endStream(held, until);
            return text;
        }
        pa_stream *stream = m_stream.get();
        const bool settled = m_connection.waitUntil(held, until, [stream] {
            const pa_stream_state_t s = pa_stream_get_state(stream);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (settled && pa_stream_get_state(stream) == PA_STREAM_READY)
            return std::nullopt;
        // The stream keeps its context, even one that has gone away during the wait.
        const QString text = errorText(settled ? pa_context_errno(pa_stream_get_context(stream)) : PA_ERR_TIMEOUT);
        endStream(held, until);
        return text;
    }

    std::size_t channels(const Locked &) const { return m_channels; }

    // Takes over the frames the stream repeats from now on, made for `channels` channels.
    void loop(const Locked &held, std::vector<float> interleaved, std::size_t channels)
    {
        if (!m_stream || m_channels != channels)
            return;
        m_interleaved = std::move(interleaved);
        m_position = 0;
        if (pa_stream_get_state(m_stream.get()) == PA_STREAM_READY) {
            const std::size_t writable = pa_stream_writable_size(m_stream.get());
            if (writable != std::size_t(-1))
                fill(held, writable);
        }
    }

    void play(const Locked &held)
    {
        if (isReady(held))
            pulse::detach(pa_stream_cork(m_stream.get(), 0, nullptr, nullptr));
    }

    // Silent at once: what the server holds ahead is dropped, not played out.
    void silence(const Locked &held)
    {
        if (isReady(held)) {
            pulse::detach(pa_stream_cork(m_stream.get(), 1, nullptr, nullptr));
            pulse::detach(pa_stream_flush(m_stream.get(), nullptr, nullptr));
        }
        m_interleaved.clear();
        m_position = 0;
    }

    // Ends the stream and the connection; the next start connects afresh.
    void end(LoopLock &held)
    {
        endStream(held, deadline());
        m_connection.dropConnection(held);
    }

private:
    bool isReady(const Locked &) const { return m_stream && pa_stream_get_state(m_stream.get()) == PA_STREAM_READY; }

    // Ends the stream and waits (bounded) until the server has let go of it.
    void endStream(LoopLock &held, Clock::time_point until)
    {
        if (!m_stream)
            return;
        pa_stream *stream = m_stream.get();
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && pa_stream_disconnect(stream) == 0)
            m_connection.waitUntil(held, until, [stream] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        m_stream.reset();
        m_interleaved.clear();
        m_position = 0;
    }

    // Writes up to the requested bytes of the looped buffer, wrapping around at its end.
    void fill(const Locked &, std::size_t bytes)
    {
        if (!m_stream || m_interleaved.empty() || m_channels == 0)
            return;
        pa_stream *stream = m_stream.get();
        const std::size_t frameBytes = m_channels * sizeof(float);
        const std::size_t frames = m_interleaved.size() / m_channels;
        while (bytes >= frameBytes) {
            void *data = nullptr;
            std::size_t size = bytes;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
                return;
            size -= size % frameBytes;
            if (size == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            auto *out = static_cast<char *>(data);
            std::size_t left = size / frameBytes;
            while (left > 0) {
                const std::size_t run = std::min(left, frames - m_position);
                std::memcpy(out, m_interleaved.data() + m_position * m_channels, run * frameBytes);
                out += run * frameBytes;
                left -= run;
                m_position = (m_position + run) % frames;
            }
            if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            bytes -= size;
        }
    }

    pulse::PulseConnection m_connection;

    // Main thread only. Why the last format query could not reach the server, until the
    // next start reports it.
    std::optional<QString> m_unreachable;
    AudioFormat m_playerFormat;
    bool m_playerConnected = false;

    // Guarded by the loop's lock; the write callback reads them while the stream runs.
    pulse::Stream m_stream;
    std::vector<float> m_interleaved;
    std::size_t m_channels = 0;
    std::size_t m_position = 0; // in frames
};

PulseEngine::PulseEngine(QString server) : d(std::make_unique<State>(std::move(server))) {}

PulseEngine::~PulseEngine() = default;

AudioFormat PulseEngine::outputFormat()
{
    LoopLock held = d->lock();
    return d->queryFormat(held);
}

// A stream stands alone on the server: there is no graph to attach the player to.
void PulseEngine::attachPlayer() {}

void PulseEngine::connectPlayer(const AudioFormat &format)
{
    d->connectPlayer(format);
}

// The stream itself is made by start(), when the server has to answer anyway.
void PulseEngine::prepare() {}

std::optional<QString> PulseEngine::start()
{
    LoopLock held = d->lock();
    return d->openStream(held);
}

void PulseEngine::scheduleLooping(std::shared_ptr<const AudioPCMBuffer> buffer)
{
    const std::size_t channels = d->channels(d->lock());

    // Interleaved outside the lock so the write callback is never held up by it.
    std::vector<float> interleaved;
    const std::uint32_t frames = buffer ? buffer->frameLength() : 0;
    if (channels > 0 && frames > 0 && buffer->floatChannelData(0)) {
        const std::uint32_t sourceChannels = buffer->format().channelCount;
        interleaved.resize(std::size_t(frames) * channels);
        for (std::size_t c = 0; c < channels; ++c) {
            const float *source =
                buffer->floatChannelData(std::min<std::uint32_t>(std::uint32_t(c), sourceChannels - 1));
            for (std::uint32_t i = 0; i < frames; ++i)
                interleaved[std::size_t(i) * channels + c] = source[i];
        }
    }

    d->loop(d->lock(), std::move(interleaved), channels);
}

void PulseEngine::play()
{
    d->play(d->lock());
}

void PulseEngine::stopPlayer()
{
    d->silence(d->lock());
}

void PulseEngine::stopEngine()
{
    LoopLock held = d->lock();
    d->end(held);
}
