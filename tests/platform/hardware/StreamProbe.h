#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;

// A libpulse client of its own for measuring what the server plays: one playback stream into a
// sink and any number of recordings of sinks' monitors, all in this one process so that their
// times share one clock.
class StreamProbe {
public:
    static constexpr int rate = 48000;

    struct Recording {
        QString sink;
        std::vector<float> samples; // mono
        // Monotonic time (µs) at which sample 0 was captured, from pa_stream_get_time.
        double originUs = 0;
    };

    explicit StreamProbe(const QString &server);
    ~StreamProbe();
    StreamProbe(const StreamProbe &) = delete;
    StreamProbe &operator=(const StreamProbe &) = delete;

    bool ok() const { return m_ready; }

    // Starts recording each sink's monitor; true when every stream is recording.
    bool record(const QStringList &sinks);
    // Plays `samples` (mono, at `rate`) into the sink once, silence after it.
    bool play(const QString &sink, std::vector<float> samples);
    // Stops every stream and hands over what was recorded.
    std::vector<Recording> finish();

    // Signals for the measurements.
    static std::vector<float> sine(double hz, double seconds, float amplitude);
    static std::vector<float> chirp(double seconds, float amplitude);
    static std::vector<float> silence(double seconds) { return std::vector<float>(std::size_t(seconds * rate), 0.0f); }

    // Where `pattern` starts in `signal`, in samples (sub-sample by parabolic interpolation);
    // negative when the signal holds nothing loud enough.
    static double locate(const std::vector<float> &signal, const std::vector<float> &pattern);
    // The best match within 20 ms of sample `around`.
    static double locateNear(const std::vector<float> &signal, const std::vector<float> &pattern, double around);
    // Monotonic time (µs) at which the pattern was captured in the recording.
    static double timeOf(const Recording &recording, const std::vector<float> &pattern);
    // The same for `count` copies of the pattern, `spacingSeconds` apart.
    static std::vector<double> timesOf(const Recording &recording, const std::vector<float> &pattern, int count,
                                       double spacingSeconds);
    // Dominant frequency (searched between 200 and 700 Hz) and RMS level over [from, to) seconds.
    static double frequency(const std::vector<float> &signal, double from, double to);
    static double rms(const std::vector<float> &signal, double from, double to);
    // The median RMS of 20 ms blocks: the steady level, untouched by a drop-out on a busy machine.
    static double level(const std::vector<float> &signal, double from, double to);

    struct Stream;

private:
    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_ready = false;
    std::vector<std::unique_ptr<Stream>> m_streams;
};
