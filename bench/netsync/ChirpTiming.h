#pragma once

// The chirp that the benchmarks across machines play into a local sink and find again on the
// monitors they record on two servers, with the times of CLOCK_MONOTONIC that the tests' probe
// gives both recordings.

#include "StreamProbe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

inline const std::vector<float> &chirp()
{
    static const std::vector<float> signal = StreamProbe::chirp(0.03, 0.8f);
    return signal;
}

inline std::vector<float> chirpAfter(double seconds)
{
    std::vector<float> signal = StreamProbe::silence(seconds);
    signal.insert(signal.end(), chirp().begin(), chirp().end());
    const auto tail = StreamProbe::silence(0.1);
    signal.insert(signal.end(), tail.begin(), tail.end());
    return signal;
}

// `count` chirps, one every `periodSeconds`, the first after `leadSeconds` of silence.
inline std::vector<float> chirpTrain(double leadSeconds, int count, double periodSeconds)
{
    std::vector<float> signal = StreamProbe::silence(leadSeconds + count * periodSeconds);
    for (int i = 0; i < count; ++i) {
        const auto at = std::size_t((leadSeconds + i * periodSeconds) * StreamProbe::rate);
        std::copy(chirp().begin(), chirp().end(), signal.begin() + std::ptrdiff_t(at));
    }
    return signal;
}

inline double nowUs()
{
    return double(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Monotonic time (µs) of the first chirp in a recording between `fromUs` and `toUs`; none when
// that stretch holds none.
inline std::optional<double> chirpTime(const StreamProbe::Recording &r, double fromUs,
                                       double toUs = std::numeric_limits<double>::infinity())
{
    const auto frameAt = [&](double us) {
        const double frame = std::ceil((us - r.originUs) * StreamProbe::rate / 1e6);
        return frame <= 0 ? std::size_t(0) : std::size_t(std::min(double(r.samples.size()), frame));
    };
    const std::size_t from = frameAt(fromUs);
    const std::size_t to = std::isfinite(toUs) ? std::max(from, frameAt(toUs)) : r.samples.size();
    const double at = StreamProbe::locate(
        std::vector<float>(r.samples.begin() + std::ptrdiff_t(from), r.samples.begin() + std::ptrdiff_t(to)), chirp());
    if (at < 0)
        return std::nullopt;
    return r.originUs + (double(from) + at) * 1e6 / StreamProbe::rate;
}
