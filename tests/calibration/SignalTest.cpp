/*
 * Checks the signal side of the calibration on synthetic recordings: the shape of the test chirp,
 * finding it in a recording, and turning path times into delays. The locate() tests build their
 * recordings with placed(), which puts a chirp at a known position, so the position found can be
 * compared with the true one.
 */
#include "calibration/Signal.h"
#include "calibration/Calibration.h"

#include <gtest/gtest.h>

#include <random>

using namespace calibration;

namespace {

// The chirp at a fractional position in `length` samples of Gaussian noise, scaled by `gain`.
std::vector<float> placed(const std::vector<float> &chirp, double at, float gain, float noise, std::size_t length)
{
    std::vector<float> out(length, 0.0f);
    // The fixed seed gives each call the same noise, so a failing case can be repeated.
    std::mt19937 random(3);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (std::size_t i = 0; i < length; ++i) {
        const double source = double(i) - at;
        // Interpolation reads chirp[k + 1], so the position must stay below the last sample.
        // Outside the chirp only noise is written.
        if (source >= 0 && source + 1 < double(chirp.size())) {
            const auto k = std::size_t(source);
            const double f = source - double(k);
            // With at = 20000.37, sample 20001 lies 0.63 into the chirp and becomes 0.37 *
            // chirp[0] + 0.63 * chirp[1].
            out[i] = float((1 - f) * chirp[k] + f * chirp[k + 1]) * gain;
        }
        out[i] += noise * gauss(random);
    }
    return out;
}

} // namespace

TEST(Signal, ChirpStaysWithinItsAmplitudeAndFadesAtBothEnds)
{
    const auto chirp = testChirp();
    ASSERT_EQ(chirp.size(), std::size_t(kChirpSeconds * kRate));
    EXPECT_LE(peakLevel(chirp), 0.5f + 1e-6f);
    EXPECT_GT(peakLevel(chirp), 0.49f);
    EXPECT_NEAR(chirp.front(), 0.0f, 1e-6f);
    EXPECT_LT(std::abs(chirp.back()), 0.01f);
}

TEST(Signal, LocatesTheChirpToASmallFractionOfASample)
{
    const auto chirp = testChirp();
    struct Case {
        double at;
        float gain;
        float noise;
    };
    // Clean, quiet, and buried in noise as loud as the chirp's own RMS.
    for (const Case c :
         {Case{1234.0, 1.0f, 0.0f}, Case{20000.37, 0.05f, 0.0f}, Case{777.8, 0.3f, 0.1f}, Case{40000.5, 0.2f, 0.07f}}) {
        SCOPED_TRACE(c.at);
        const auto recording = placed(chirp, c.at, c.gain, c.noise, 60000);
        const auto arrival = locate(recording, chirp);
        ASSERT_TRUE(arrival);
        // Rounding to whole samples would not pass: 20000.37 would come out as 20000, which is
        // 0.37 off.
        EXPECT_NEAR(arrival->position, c.at, 0.25);
        EXPECT_GT(arrival->peakToSidelobe, kClearPeak);
    }
}

TEST(Signal, TakesTheDirectSoundBeforeALouderReflection)
{
    const auto chirp = testChirp();
    auto recording = placed(chirp, 5000, 0.3f, 0.0f, 40000);
    const auto echo = placed(chirp, 9000, 0.5f, 0.0f, 40000);
    for (std::size_t i = 0; i < recording.size(); ++i)
        recording[i] += echo[i];
    const auto arrival = locate(recording, chirp);
    ASSERT_TRUE(arrival);
    EXPECT_NEAR(arrival->position, 5000, 0.5);
}

TEST(Signal, NoiseAloneHasNoClearPeak)
{
    const auto chirp = testChirp();
    // A start at 1e9 lies far beyond the 60000 samples, so no part of the chirp is written.
    const auto recording = placed(chirp, 1e9, 0.0f, 0.1f, 60000);
    const auto arrival = locate(recording, chirp);
    ASSERT_TRUE(arrival);
    // An arrival is returned even for pure noise. Callers have to compare its ratio with
    // kClearPeak before they believe the position.
    EXPECT_LT(arrival->peakToSidelobe, kClearPeak);
    // Silence and a recording shorter than the chirp have nothing to find.
    EXPECT_FALSE(locate(std::vector<float>(60000, 0.0f), chirp));
    EXPECT_FALSE(locate(std::vector<float>(100, 0.1f), chirp));
}

// The reference is the smallest path, wherever it stands in the list: {12.6, 10.0} gives the zero
// to the second entry. Results keep the order of the input.
TEST(Delays, TheFirstHeardGetsNoneAndEveryOtherItsLagBehindItInSliderSteps)
{
    struct Case {
        std::vector<double> paths;
        std::vector<double> delays;
    };
    const Case cases[] = {
        {{40, 95, 220}, {0, 55, 180}},
        {{10.0, 11.2, 13.6}, {0, 0, 5}}, // 1.2 and 3.6 ms round to 0 and 5
        {{12.6, 10.0}, {5, 0}},          // 2.6 ms rounds up
        {{0, 700}, {0, 400}},            // beyond the slider's end
        {{-3, 7}, {0, 10}},              // a microphone nearer than the sink's own time
        {{50, 50, 50}, {0, 0, 0}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(delaysFor(c.paths), c.delays);
}
