/*
 * Generates the calibration chirp and finds it again in a recording. The search correlates the
 * recording with the chirp through the FFT, picks the peak of the direct sound, refines it below
 * one sample and rates it against the correlation elsewhere. The level functions are independent
 * of that search and give the peak and RMS of a sample range. Nothing is kept between calls.
 */
#include "calibration/Signal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace calibration {

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 transform; `data.size()` is a power of two.
void fft(std::vector<Complex> &data, bool inverse)
{
    const std::size_t n = data.size();
    // Puts the elements into bit-reversed order, with j counting in reversed bits alongside i. For
    // n = 8, i = 1 gives j = 4 and i = 3 gives j = 6. Swapping only when i < j keeps a pair from
    // being swapped back later.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }
    // Combines transforms of half the length into ones of twice that, from pairs up to the whole
    // array. The sign of the angle is the only difference between the directions here.
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = 2 * std::numbers::pi / double(length) * (inverse ? 1 : -1);
        const Complex step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length) {
            Complex w(1);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const Complex a = data[start + k];
                const Complex b = data[start + k + length / 2] * w;
                data[start + k] = a + b;
                data[start + k + length / 2] = a - b;
                w *= step;
            }
        }
    }
    // Dividing by n makes the inverse undo the forward transform; without it the correlation would
    // come out n times too large.
    if (inverse)
        for (Complex &v : data)
            v /= double(n);
}

} // namespace

std::vector<float> logChirp(int rate, double seconds, double fromHz, double toHz, float amplitude)
{
    const std::size_t count = std::size_t(std::lround(seconds * rate));
    std::vector<float> out(count);
    // The ratio is a divisor in the phase, so both frequencies must be positive and differ from
    // each other.
    const double ratio = std::log(toHz / fromHz);
    // Half the count is the upper limit, so that the two fades cannot overlap in a very short
    // chirp. At 48 kHz a fade is 240 samples.
    const std::size_t fade = std::min<std::size_t>(count / 2, std::size_t(rate / 200)); // 5 ms
    for (std::size_t i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        // This is the integral of the frequency fromHz * exp(t / seconds * ratio), which is fromHz
        // at the start and toHz at the end. Putting the momentary frequency straight into the sine
        // would sweep at the wrong speed.
        const double phase = 2 * std::numbers::pi * fromHz * seconds / ratio * (std::exp(t / seconds * ratio) - 1);
        double gain = 1;
        if (i < fade)
            gain = 0.5 - 0.5 * std::cos(std::numbers::pi * double(i) / double(fade));
        else if (count - i <= fade)
            gain = 0.5 - 0.5 * std::cos(std::numbers::pi * double(count - i) / double(fade));
        out[i] = float(amplitude * gain * std::sin(phase));
    }
    return out;
}

std::vector<float> crossCorrelate(const std::vector<float> &recording, const std::vector<float> &pattern)
{
    if (recording.empty() || pattern.empty())
        return {};
    // The FFT correlates in a circle. Padding to at least the sum of both lengths keeps the
    // wrapped part away from the lags that are returned: 72000 and 7200 samples give n = 131072.
    std::size_t n = 1;
    while (n < recording.size() + pattern.size())
        n <<= 1;
    std::vector<Complex> a(n), b(n);
    std::copy(recording.begin(), recording.end(), a.begin());
    std::copy(pattern.begin(), pattern.end(), b.begin());
    fft(a, false);
    fft(b, false);
    // The conjugate makes this a correlation; a plain product would be a convolution.
    for (std::size_t i = 0; i < n; ++i)
        a[i] *= std::conj(b[i]);
    fft(a, true);
    // Negative lags end up at the far end of the transform and are cut off here.
    std::vector<float> out(recording.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(a[i].real());
    return out;
}

std::optional<Arrival> locate(const std::vector<float> &recording, const std::vector<float> &pattern)
{
    if (pattern.empty() || recording.size() < pattern.size())
        return std::nullopt;
    std::vector<float> corr = crossCorrelate(recording, pattern);
    // Lags past the last full overlap only see part of the pattern.
    corr.resize(recording.size() - pattern.size() + 1);
    // Magnitudes are compared so that a speaker or microphone with reversed polarity is found as
    // well.
    std::vector<float> magnitude(corr.size());
    std::transform(corr.begin(), corr.end(), magnitude.begin(), [](float v) { return std::abs(v); });
    const auto largest = std::max_element(magnitude.begin(), magnitude.end());
    if (*largest <= 0)
        return std::nullopt;
    std::size_t best = std::size_t(largest - magnitude.begin());
    // Looks for an earlier local peak of at least half the height. With 0.6 at lag 1000 and 1.0 at
    // lag 1300 the result is 1000. If there is none, the largest stays.
    for (std::size_t i = 1; i + 1 < magnitude.size() && i < best; ++i) {
        if (magnitude[i] >= 0.5f * *largest && magnitude[i] >= magnitude[i - 1] && magnitude[i] >= magnitude[i + 1]) {
            best = i;
            break;
        }
    }
    // Sidelobes: everything more than a pattern's length from the peak.
    double sum = 0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < magnitude.size(); ++i) {
        const std::size_t distance = i > best ? i - best : best - i;
        if (distance > pattern.size()) {
            sum += double(magnitude[i]) * magnitude[i];
            ++counted;
        }
    }
    const double sidelobe = counted ? std::sqrt(sum / double(counted)) : 0;
    Arrival arrival;
    arrival.position = double(best);
    if (best > 0 && best + 1 < corr.size()) {
        // Fits a parabola through the peak and its neighbours. Values 0.5, 1.0 and 0.7 give 0.5 *
        // -0.2 / -0.8 = 0.125 samples towards the higher neighbour. The signed values serve for a
        // negative peak too, as the signs cancel.
        const double l = corr[best - 1], c = corr[best], r = corr[best + 1];
        const double denominator = l - 2 * c + r;
        if (denominator != 0)
            arrival.position += std::clamp(0.5 * (l - r) / denominator, -0.5, 0.5);
    }
    // A recording with no lags far enough away, or only zeros there, has no background to compare
    // with and gets a very large ratio.
    arrival.peakToSidelobe = sidelobe > 0 ? double(magnitude[best]) / sidelobe : 1e9;
    return arrival;
}

float peakLevel(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    // The default end is the largest size_t, which this brings down to the real length. An empty
    // range gives 0.
    to = std::min(to, samples.size());
    float peak = 0;
    for (std::size_t i = from; i < to; ++i)
        peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

double rmsLevel(const std::vector<float> &samples, std::size_t from, std::size_t to)
{
    to = std::min(to, samples.size());
    // An empty or reversed range would otherwise divide by zero or by a wrapped difference.
    if (from >= to)
        return 0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

} // namespace calibration
