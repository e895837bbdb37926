#pragma once

#include <cstddef>
#include <optional>
#include <vector>

// The signal processing of the calibration: the test signal, and finding it again in a recording.
// Pure code on sample arrays (mono float, full scale ±1), without a server.
namespace calibration {

// A logarithmic sweep from `fromHz` to `toHz`, with short raised-cosine fades so that its
// start and end click neither in the speaker nor in the correlation.
std::vector<float> logChirp(int rate, double seconds, double fromHz, double toHz, float amplitude);

// Cross-correlation of `recording` with `pattern` at every lag 0 ... recording.size() - 1
// (zeros past the end), through a radix-2 FFT.
std::vector<float> crossCorrelate(const std::vector<float> &recording, const std::vector<float> &pattern);

struct Arrival {
    double position = 0;       // where the pattern starts in the recording, in samples (sub-sample)
    double peakToSidelobe = 0; // the correlation peak over the RMS of the correlation elsewhere
};

// How clearly a peak must stand out of the correlation: noise alone reaches about 5 over a
// second's lags, a chirp heard at -20 dB against its own level of noise well over 20.
inline constexpr double kClearPeak = 10.0;

// Where `pattern` arrives in `recording`: the earliest correlation peak of at least half the
// largest (a room's reflections come after the direct sound, and may be louder), refined by
// parabolic interpolation. None for a recording shorter than the pattern or without energy.
std::optional<Arrival> locate(const std::vector<float> &recording, const std::vector<float> &pattern);

// The largest magnitude of the samples.
float peakLevel(const std::vector<float> &samples, std::size_t from = 0, std::size_t to = std::size_t(-1));
// The RMS level of the samples in [from, to).
double rmsLevel(const std::vector<float> &samples, std::size_t from = 0, std::size_t to = std::size_t(-1));

} // namespace calibration
