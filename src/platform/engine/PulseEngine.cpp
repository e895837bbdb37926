#include "platform/engine/PulseEngine.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

using engine::AudioFormat;
using engine::AudioPCMBuffer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kServerWait = std::chrono::milliseconds(2000);
// How far the server is kept ahead: enough that a busy desktop does not underrun; stopping
// flushes it, so the tone still ends at once.
constexpr pa_usec_t kTargetLatency = 250 * PA_USEC_PER_MSEC;

QString errorText(int error) { return QString::fromUtf8(pa_strerror(error)); }

} // namespace

struct PulseEngine::State {
    QByteArray server;
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;

    // Why the last format query could not reach the server, until the next start reports it.
    std::optional<QString> unreachable;

    AudioFormat playerFormat;
    bool playerConnected = false;

    // Owned by the loop thread's write callback while the stream runs; touched from the
    // main thread only with the loop locked.
    std::vector<float> interleaved;
    std::size_t channels = 0;
    std::size_t position = 0; // in frames

    ~State()
    {
        if (!loop)
            return;
        pa_threaded_mainloop_lock(loop);
        endStream(Clock::now() + kServerWait);
        endContext();
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // Everything below runs with the loop locked, except where noted.

    // Waits until done() holds or the deadline passes; returns done().
    template<typename Done>
    bool waitUntil(Clock::time_point deadline, Done done)
    {
        if (done())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        struct Alarm {
            pa_threaded_mainloop *loop;
            bool rang = false;
        } alarm{loop};
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(left.count()));
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop);
        pa_time_event *event = api->time_new(
            api, &when,
            [](pa_mainloop_api *, pa_time_event *, const timeval *, void *user) {
                auto *a = static_cast<Alarm *>(user);
                a->rang = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        while (!done() && !alarm.rang)
            pa_threaded_mainloop_wait(loop);
        api->time_free(event);
        return done();
    }

    static void signalLoop(void *user) { pa_threaded_mainloop_signal(static_cast<State *>(user)->loop, 0); }

    // Called unlocked. Creates the loop thread on first use.
    bool ensureLoop()
    {
        if (loop)
            return true;
        loop = pa_threaded_mainloop_new();
        if (!loop)
            return false;
        if (pa_threaded_mainloop_start(loop) < 0) {
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
            return false;
        }
        return true;
    }

    // A ready connection to the server, made anew if the last one failed.
    std::optional<QString> ensureContext(Clock::time_point deadline)
    {
        if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
            return std::nullopt;
        endContext();

        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvalune");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "orvalune");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Orvalune", props);
        pa_proplist_free(props);
        if (!context)
            return errorText(PA_ERR_INTERNAL);
        pa_context_set_state_callback(
            context, [](pa_context *, void *user) { signalLoop(user); }, this);
        // Never spawn a server of our own: the tone goes where the desktop's sound goes.
        if (pa_context_connect(context, server.isEmpty() ? nullptr : server.constData(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr)
            < 0) {
            const QString text = errorText(pa_context_errno(context));
            endContext();
            return text;
        }
        const bool settled = waitUntil(deadline, [this] {
            const pa_context_state_t s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (settled && pa_context_get_state(context) == PA_CONTEXT_READY)
            return std::nullopt;
        const QString text = errorText(settled ? pa_context_errno(context) : PA_ERR_TIMEOUT);
        endContext();
        return text;
    }

    void endContext()
    {
        if (!context)
            return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    // Ends the stream and waits (bounded) until the server has let go of it.
    void endStream(Clock::time_point deadline)
    {
        if (!stream)
            return;
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && pa_stream_disconnect(stream) == 0)
            waitUntil(deadline, [this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        stream = nullptr;
        interleaved.clear();
        position = 0;
    }

    static void releaseOperation(pa_operation *op)
    {
        if (op)
            pa_operation_unref(op);
    }

    // Writes up to the requested bytes of the looped buffer, wrapping around at its end.
    void fill(std::size_t bytes)
    {
        if (!stream || interleaved.empty() || channels == 0)
            return;
        const std::size_t frameBytes = channels * sizeof(float);
        const std::size_t frames = interleaved.size() / channels;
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
                const std::size_t run = std::min(left, frames - position);
                std::memcpy(out, interleaved.data() + position * channels, run * frameBytes);
                out += run * frameBytes;
                left -= run;
                position = (position + run) % frames;
            }
            if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            bytes -= size;
        }
    }
};

PulseEngine::PulseEngine(QString server) : d(std::make_unique<State>())
{
    d->server = server.toUtf8();
}

PulseEngine::~PulseEngine() = default;

AudioFormat PulseEngine::outputFormat()
{
    if (!d->ensureLoop())
        return kUnreachableFormat;
    const auto deadline = Clock::now() + kServerWait;
    pa_threaded_mainloop_lock(d->loop);
    AudioFormat format = kUnreachableFormat;
    d->unreachable = d->ensureContext(deadline);
    if (!d->unreachable) {
        struct Query {
            State *state;
            bool done = false;
            bool found = false;
            pa_sample_spec sampleSpec{};
        } query{d.get()};
        pa_operation *op = pa_context_get_sink_info_by_name(
            d->context, "@DEFAULT_SINK@",
            [](pa_context *, const pa_sink_info *info, int eol, void *user) {
                auto *q = static_cast<Query *>(user);
                if (info && !q->found) {
                    q->sampleSpec = info->sample_spec;
                    q->found = true;
                }
                if (eol != 0) {
                    q->done = true;
                    pa_threaded_mainloop_signal(q->state->loop, 0);
                }
            },
            &query);
        if (op) {
            // A connection that fails meanwhile cancels the query without calling back.
            const bool settled = d->waitUntil(
                deadline, [&] { return query.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
            if (!settled)
                pa_operation_cancel(op); // the query lives on this stack frame
            pa_operation_unref(op);
        }
        if (query.found && pa_sample_spec_valid(&query.sampleSpec))
            format = {double(query.sampleSpec.rate), query.sampleSpec.channels, true};
    }
    pa_threaded_mainloop_unlock(d->loop);
    return format;
}

// A stream stands alone on the server: there is no graph to attach the player to.
void PulseEngine::attachPlayer() {}

void PulseEngine::connectPlayer(const AudioFormat &format)
{
    d->playerFormat = format;
    d->playerConnected = true;
}

// The stream itself is made by start(), when the server has to answer anyway.
void PulseEngine::prepare() { d->ensureLoop(); }

std::optional<QString> PulseEngine::start()
{
    if (!d->ensureLoop())
        return errorText(PA_ERR_INTERNAL);
    const auto deadline = Clock::now() + kServerWait;
    pa_threaded_mainloop_lock(d->loop);
    struct Unlock {
        pa_threaded_mainloop *loop;
        ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{d->loop};

    // A server the format query just failed to reach is not waited for a second time.
    if (auto error = std::exchange(d->unreachable, std::nullopt))
        return error;
    if (auto error = d->ensureContext(deadline))
        return error;
    if (d->stream || !d->playerConnected)
        return std::nullopt;

    const AudioFormat &f = d->playerFormat;
    pa_sample_spec sampleSpec{};
    sampleSpec.format = PA_SAMPLE_FLOAT32NE;
    sampleSpec.rate = f.sampleRate >= 1 && f.sampleRate < 4294967296.0 ? std::uint32_t(f.sampleRate) : 0;
    sampleSpec.channels = f.channelCount <= PA_CHANNELS_MAX ? std::uint8_t(f.channelCount) : 0;
    if (!f.isFloat32 || !pa_sample_spec_valid(&sampleSpec))
        return errorText(PA_ERR_NOTSUPPORTED);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);

    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "test");
    d->stream = pa_stream_new_with_proplist(d->context, "Testton", &sampleSpec, &map, props);
    pa_proplist_free(props);
    if (!d->stream)
        return errorText(pa_context_errno(d->context));
    d->channels = sampleSpec.channels;
    pa_stream_set_state_callback(
        d->stream, [](pa_stream *, void *user) { State::signalLoop(user); }, d.get());
    pa_stream_set_write_callback(
        d->stream, [](pa_stream *, std::size_t bytes, void *user) { static_cast<State *>(user)->fill(bytes); },
        d.get());

    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(pa_usec_to_bytes(kTargetLatency, &sampleSpec));
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    // Corked until play(), so that the first thing heard is the tone's first frame.
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(d->stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        const QString text = errorText(pa_context_errno(d->context));
        d->endStream(deadline);
        return text;
    }
    const bool settled = d->waitUntil(deadline, [this] {
        const pa_stream_state_t s = pa_stream_get_state(d->stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (settled && pa_stream_get_state(d->stream) == PA_STREAM_READY)
        return std::nullopt;
    const QString text = errorText(settled ? pa_context_errno(d->context) : PA_ERR_TIMEOUT);
    d->endStream(deadline);
    return text;
}

void PulseEngine::scheduleLooping(std::shared_ptr<const AudioPCMBuffer> buffer)
{
    if (!d->loop)
        return;
    pa_threaded_mainloop_lock(d->loop);
    const std::size_t channels = d->channels;
    pa_threaded_mainloop_unlock(d->loop);

    // Interleaved outside the lock so the write callback is never held up by it.
    std::vector<float> interleaved;
    const std::uint32_t frames = buffer ? buffer->frameLength() : 0;
    if (channels > 0 && frames > 0 && buffer->floatChannelData(0)) {
        const std::uint32_t sourceChannels = buffer->format().channelCount;
        interleaved.resize(std::size_t(frames) * channels);
        for (std::size_t c = 0; c < channels; ++c) {
            const float *source = buffer->floatChannelData(std::min<std::uint32_t>(std::uint32_t(c), sourceChannels - 1));
            for (std::uint32_t i = 0; i < frames; ++i)
                interleaved[std::size_t(i) * channels + c] = source[i];
        }
    }

    pa_threaded_mainloop_lock(d->loop);
    if (d->stream && d->channels == channels) {
        d->interleaved = std::move(interleaved);
        d->position = 0;
        if (pa_stream_get_state(d->stream) == PA_STREAM_READY) {
            const std::size_t writable = pa_stream_writable_size(d->stream);
            if (writable != std::size_t(-1))
                d->fill(writable);
        }
    }
    pa_threaded_mainloop_unlock(d->loop);
}

void PulseEngine::play()
{
    if (!d->loop)
        return;
    pa_threaded_mainloop_lock(d->loop);
    if (d->stream && pa_stream_get_state(d->stream) == PA_STREAM_READY)
        State::releaseOperation(pa_stream_cork(d->stream, 0, nullptr, nullptr));
    pa_threaded_mainloop_unlock(d->loop);
}

void PulseEngine::stopPlayer()
{
    if (!d->loop)
        return;
    pa_threaded_mainloop_lock(d->loop);
    if (d->stream && pa_stream_get_state(d->stream) == PA_STREAM_READY) {
        State::releaseOperation(pa_stream_cork(d->stream, 1, nullptr, nullptr));
        State::releaseOperation(pa_stream_flush(d->stream, nullptr, nullptr));
    }
    d->interleaved.clear();
    d->position = 0;
    pa_threaded_mainloop_unlock(d->loop);
}

void PulseEngine::stopEngine()
{
    if (!d->loop)
        return;
    pa_threaded_mainloop_lock(d->loop);
    d->endStream(Clock::now() + kServerWait);
    d->endContext();
    pa_threaded_mainloop_unlock(d->loop);
}
