/*
 * Connects to a PulseAudio server, plays test signals into sinks, records sink monitors, and
 * analyses the samples. The PulseAudio callbacks run on the threaded mainloop's own thread and
 * fill or drain per-stream state, so other code touches that state while holding the loop lock.
 * Data flows from record() and play() through the callbacks until finish() detaches the streams
 * and returns the recordings. The static helpers need no connection: they build signals and turn
 * samples into positions, clock times, frequencies and levels.
 */
#include "StreamProbe.h"

#include <pulse/pulseaudio.h>

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

// State shared with the callbacks, which receive its raw address as userdata. It lives on the heap
// behind a unique_ptr so that the address holds while m_streams grows.
struct StreamProbe::Stream {
    pa_stream *stream = nullptr;
    bool playback = false;
    QString sink;
    std::vector<float> samples; // recorded, or to play
    // Index of the next sample to play; it stops at samples.size().
    std::size_t played = 0;
    // One estimate, in µs, of when sample 0 was captured, for each read callback that could get a
    // stream time.
    std::vector<double> origins;
};

namespace {

constexpr int timeoutMs = 3000;

// Polls `done` under the loop lock and sleeps with the lock released, so that the loop thread can
// make the progress being waited for. Call it without holding the lock. The condition is tested
// before the deadline, so it is checked at least once.
bool waitUntil(pa_threaded_mainloop *loop, const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        pa_threaded_mainloop_lock(loop);
        const bool ok = done();
        pa_threaded_mainloop_unlock(loop);
        if (ok)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
}

// Runs on the loop thread with the lock held, so appending to `samples` needs no mutex of its own.
void readCallback(pa_stream *s, size_t, void *userdata)
{
    auto *st = static_cast<StreamProbe::Stream *>(userdata);
    const void *data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &bytes) < 0)
            return;
        if (bytes == 0)
            break;
        // A null pointer with a non-zero size means missing audio. Zeros of the same length keep
        // sample indexes in step with stream time; skipping them would shift everything later to
        // an earlier time.
        const std::size_t count = bytes / sizeof(float);
        if (data)
            st->samples.insert(st->samples.end(), static_cast<const float *>(data),
                               static_cast<const float *>(data) + count);
        else
            st->samples.insert(st->samples.end(), count, 0.0f); // a hole
        // Each peeked fragment must be dropped, or the next peek returns the same one.
        pa_stream_drop(s);
    }
    // Stream time now, against the monotonic clock now: the time at which sample 0 was taken.
    pa_usec_t streamTime = 0;
    // With the clock at 2,000,000 µs and 300,000 µs of stream time, the origin is 1,700,000 µs.
    // The call fails while no timing information has arrived, and then no estimate is added.
    if (pa_stream_get_time(s, &streamTime) == 0)
        st->origins.push_back(double(pa_rtclock_now()) - double(streamTime));
}

// Answers the server's request in full, padding with zeros once the samples run out, so the stream
// keeps running on silence instead of underrunning.
void writeCallback(pa_stream *s, size_t bytes, void *userdata)
{
    auto *st = static_cast<StreamProbe::Stream *>(userdata);
    std::vector<float> chunk(bytes / sizeof(float), 0.0f);
    for (float &v : chunk)
        if (st->played < st->samples.size())
            v = st->samples[st->played++];
    // With no free callback, PulseAudio copies the data, so `chunk` may go out of scope here.
    pa_stream_write(s, chunk.data(), chunk.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

} // namespace

StreamProbe::StreamProbe(const QString &server)
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0)
        return;
    pa_threaded_mainloop_lock(m_loop);
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "orvalune-probe");
    const QByteArray address = server.toUtf8();
    const bool started = pa_context_connect(m_context, address.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    pa_threaded_mainloop_unlock(m_loop);
    // The wait also ends on a failed or terminated context, so a refused connection doesn't use up
    // the timeout. That is why the state is compared with READY once more afterwards.
    m_ready = started
        && waitUntil(m_loop,
                     [this] {
                         const auto state = pa_context_get_state(m_context);
                         return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                     })
        && pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

// Streams go first, since they belong to the context. The lock must be released before the loop is
// stopped, because stopping waits for the loop thread, which needs that lock to leave.
StreamProbe::~StreamProbe()
{
    if (!m_loop)
        return;
    finish();
    pa_threaded_mainloop_lock(m_loop);
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

// The new streams join m_streams before the wait, so finish() releases them even when this returns
// false. Only the streams of this call are waited for, and an empty list succeeds at once.
bool StreamProbe::record(const QStringList &sinks)
{
    if (!m_ready)
        return false;
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, rate, 1};
    std::vector<Stream *> started;
    pa_threaded_mainloop_lock(m_loop);
    for (const QString &sink : sinks) {
        auto st = std::make_unique<Stream>();
        st->sink = sink;
        st->stream = pa_stream_new(m_context, "probe-record", &sampleSpec, nullptr);
        pa_stream_set_read_callback(st->stream, readCallback, st.get());
        pa_buffer_attr attr{};
        attr.maxlength = std::uint32_t(-1);
        // 5 ms is 240 samples or 960 bytes; small fragments mean frequent callbacks and so many
        // origin estimates.
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(5000, &sampleSpec));
        const QByteArray monitor = (sink + QStringLiteral(".monitor")).toUtf8();
        // The timing flags keep pa_stream_get_time supplied between server updates. DONT_MOVE ties
        // the stream to its monitor, so the recording stays true to its `sink` label.
        pa_stream_connect_record(st->stream, monitor.constData(), &attr,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE
                                                   | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE));
        started.push_back(st.get());
        m_streams.push_back(std::move(st));
    }
    pa_threaded_mainloop_unlock(m_loop);
    return waitUntil(m_loop, [&] {
        return std::all_of(started.begin(), started.end(),
                           [](Stream *s) { return pa_stream_get_state(s->stream) == PA_STREAM_READY; });
    });
}

// Returns once the stream is ready, not when the samples have been heard; calling finish() earlier
// cuts them off.
bool StreamProbe::play(const QString &sink, std::vector<float> samples)
{
    if (!m_ready)
        return false;
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, rate, 1};
    auto st = std::make_unique<Stream>();
    st->playback = true;
    st->sink = sink;
    st->samples = std::move(samples);
    Stream *raw = st.get();
    pa_threaded_mainloop_lock(m_loop);
    st->stream = pa_stream_new(m_context, "probe-play", &sampleSpec, nullptr);
    pa_stream_set_write_callback(st->stream, writeCallback, raw);
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    // 100 ms is 4800 samples or 19,200 bytes.
    attr.tlength = std::uint32_t(pa_usec_to_bytes(100000, &sampleSpec)); // rides out a busy machine
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    const QByteArray target = sink.toUtf8();
    pa_stream_connect_playback(st->stream, target.constData(), &attr,
                               pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE), nullptr, nullptr);
    m_streams.push_back(std::move(st));
    pa_threaded_mainloop_unlock(m_loop);
    return waitUntil(m_loop, [raw] { return pa_stream_get_state(raw->stream) == PA_STREAM_READY; });
}

// Recordings come back in the order they were started; playback streams are released but not
// returned. The context stays connected, so new streams can be started afterwards, and a second
// call returns an empty list.
std::vector<StreamProbe::Recording> StreamProbe::finish()
{
    std::vector<Recording> out;
    if (!m_loop)
        return out;
    pa_threaded_mainloop_lock(m_loop);
    for (auto &st : m_streams) {
        // Detach the callbacks before m_streams is cleared, as their userdata points into it.
        pa_stream_set_read_callback(st->stream, nullptr, nullptr);
        pa_stream_set_write_callback(st->stream, nullptr, nullptr);
        pa_stream_disconnect(st->stream);
        pa_stream_unref(st->stream);
        if (st->playback)
            continue;
        Recording r;
        r.sink = st->sink;
        r.samples = std::move(st->samples);
        // The median of the estimates rejects the odd late wake-up of the callback.
        if (!st->origins.empty()) {
            // For an even count this takes the upper of the two middle values: the third smallest
            // of four. Without estimates originUs stays 0.
            auto mid = st->origins.begin() + std::ptrdiff_t(st->origins.size() / 2);
            std::nth_element(st->origins.begin(), mid, st->origins.end());
            r.originUs = *mid;
        }
        out.push_back(std::move(r));
    }
    m_streams.clear();
    pa_threaded_mainloop_unlock(m_loop);
    return out;
}

std::vector<float> StreamProbe::sine(double hz, double seconds, float amplitude)
{
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * float(std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

std::vector<float> StreamProbe::chirp(double seconds, float amplitude)
{
    // 500 Hz to 5 kHz: a sharp, unambiguous correlation peak.
    const double f0 = 500, f1 = 5000;
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / rate;
        // Phase is the integral of a frequency rising linearly from f0 to f1, hence the halved
        // square term. Halfway through, the frequency is 2750 Hz.
        const double phase = 2 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds));
        out[i] = amplitude * float(std::sin(phase));
    }
    return out;
}

// The threshold follows the loudest sample: a peak of 0.5 puts the onset at the first sample above
// 0.15. Only the 20 ms around that onset are correlated, so the pattern has to be the first loud
// thing in the signal.
double StreamProbe::locate(const std::vector<float> &signal, const std::vector<float> &pattern)
{
    if (signal.size() < pattern.size() || pattern.empty())
        return -1;
    // Coarse: the first loud sample; fine: cross-correlation around it.
    float loudest = 0;
    for (float v : signal)
        loudest = std::max(loudest, std::abs(v));
    if (loudest < 1e-4f)
        return -1;
    std::size_t onset = signal.size();
    for (std::size_t i = 0; i < signal.size(); ++i)
        if (std::abs(signal[i]) > 0.3f * loudest) {
            onset = i;
            break;
        }
    if (onset == signal.size())
        return -1;
    return locateNear(signal, pattern, double(onset));
}

double StreamProbe::locateNear(const std::vector<float> &signal, const std::vector<float> &pattern, double around)
{
    if (signal.size() < pattern.size() || pattern.empty() || around < 0)
        return -1;
    const std::ptrdiff_t window = rate / 50; // 20 ms either side
    const auto center = std::ptrdiff_t(std::llround(around));
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, center - window);
    // The last lag at which the whole pattern still fits. If the window starts beyond it, nothing
    // is correlated and the result is -1.
    const std::ptrdiff_t last =
        std::min<std::ptrdiff_t>(std::ptrdiff_t(signal.size() - pattern.size()), center + window);
    std::vector<double> corr;
    for (std::ptrdiff_t lag = first; lag <= last; ++lag) {
        double sum = 0;
        for (std::size_t k = 0; k < pattern.size(); ++k)
            sum += double(signal[std::size_t(lag) + k]) * pattern[k];
        corr.push_back(sum);
    }
    if (corr.empty())
        return -1;
    const auto best = std::size_t(std::max_element(corr.begin(), corr.end()) - corr.begin());
    // Fits a parabola through the peak and its two neighbours. Values 1, 4, 3 give 0.5 * (1 - 3) /
    // (1 - 8 + 3) = 0.25, a shift towards the larger neighbour. A peak at the edge of the window
    // lacks a neighbour and stays on a whole sample.
    double shift = 0;
    if (best > 0 && best + 1 < corr.size()) {
        const double a = corr[best - 1], b = corr[best], c = corr[best + 1];
        const double denominator = a - 2 * b + c;
        if (denominator != 0)
            shift = 0.5 * (a - c) / denominator;
    }
    return double(first) + double(best) + shift;
}

// Each copy is sought at a distance from the first hit, not from the previous one, so errors don't
// add up. The first copy that can't be searched ends the list, so the result may be shorter than
// `count`.
std::vector<double> StreamProbe::timesOf(const Recording &recording, const std::vector<float> &pattern, int count,
                                         double spacingSeconds)
{
    std::vector<double> out;
    const double first = locate(recording.samples, pattern);
    if (first < 0)
        return out;
    for (int i = 0; i < count; ++i) {
        const double at = i == 0 ? first : locateNear(recording.samples, pattern, first + i * spacingSeconds * rate);
        if (at < 0)
            break;
        out.push_back(recording.originUs + at * 1e6 / rate);
    }
    return out;
}

double StreamProbe::timeOf(const Recording &recording, const std::vector<float> &pattern)
{
    const double at = locate(recording.samples, pattern);
    // Sample 24,000 lies 500,000 µs after the origin.
    return at < 0 ? -1 : recording.originUs + at * 1e6 / rate;
}

double StreamProbe::frequency(const std::vector<float> &signal, double from, double to)
{
    // The peak of the windowed spectrum: a short drop-out while a loopback settles shifts the
    // phase but not the peak.
    const auto begin = std::size_t(from * rate), end = std::min(signal.size(), std::size_t(to * rate));
    // At least three samples are needed, which also keeps n - 1 in the window formula above zero.
    if (end <= begin + 2)
        return 0;
    const std::size_t n = end - begin;
    std::vector<double> windowed(n);
    for (std::size_t i = 0; i < n; ++i)
        windowed[i] = signal[begin + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1)));
    // Gives the power at one frequency, which needn't fall on an FFT bin, at the cost of a full
    // pass over the samples.
    auto power = [&](double hz) { // Goertzel
        const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
        double s1 = 0, s2 = 0;
        for (double x : windowed) {
            const double s0 = x + coefficient * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    };
    auto peak = [&](double low, double high, double step) {
        double best = low, bestPower = -1;
        for (double hz = low; hz <= high; hz += step) {
            const double p = power(hz);
            if (p > bestPower) {
                bestPower = p;
                best = hz;
            }
        }
        return best;
    };
    // A 1 Hz scan finds the peak, then 0.02 Hz steps refine it within 1 Hz either side; scanning
    // the whole range that finely would take some 25,000 passes.
    const double coarse = peak(200, 700, 1.0);
    return peak(coarse - 1, coarse + 1, 0.02);
}

// The range is clipped to the signal's end, and an empty one gives 0. A full-range sine of
// amplitude 0.5 gives about 0.354.
double StreamProbe::rms(const std::vector<float> &signal, double from, double to)
{
    const auto begin = std::size_t(from * rate), end = std::min(signal.size(), std::size_t(to * rate));
    if (end <= begin)
        return 0;
    double sum = 0;
    for (std::size_t i = begin; i < end; ++i)
        sum += double(signal[i]) * signal[i];
    return std::sqrt(sum / double(end - begin));
}

// A remainder shorter than 20 ms is left out. Blocks wholly past the signal's end count as 0 and
// pull the median down, so keep `to` within the recording.
double StreamProbe::level(const std::vector<float> &signal, double from, double to)
{
    std::vector<double> blocks;
    for (double at = from; at + 0.02 <= to; at += 0.02)
        blocks.push_back(rms(signal, at, at + 0.02));
    if (blocks.empty())
        return 0;
    auto mid = blocks.begin() + std::ptrdiff_t(blocks.size() / 2);
    std::nth_element(blocks.begin(), mid, blocks.end());
    return *mid;
}
