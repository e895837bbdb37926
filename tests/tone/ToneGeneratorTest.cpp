/*
 * Drives a ToneGenerator against a FakeAudioEngine and checks the sine it schedules, the engine
 * calls it makes and the playing state it reports. Harness wires the two together; a test then
 * calls start() or stop() and reads the calls, formats and buffers the fake has recorded. The
 * parameterised suite looks at sample values at several rates, and the plain tests cover the loop
 * seam, unusable formats, repeated calls, a restart and a failing engine.
 */
#include "tone/ToneGenerator.h"
#include "FakeAudioEngine.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

using engine::AudioFormat;
using engine::AudioPCMBuffer;

namespace {

// The engine calls of a first successful start, in order. A later start leaves out attachPlayer,
// as the restart test shows.
const QStringList kStartCalls{"outputFormat", "attachPlayer",    "connectPlayer", "prepare",
                              "start",        "scheduleLooping", "play"};

// The generator owns the fake, so the raw pointer is valid only as long as tone lives. The spy is
// declared last and therefore destroyed first, while its sender still exists.
struct Harness {
    FakeAudioEngine *fake = nullptr;
    std::unique_ptr<ToneGenerator> tone;
    std::unique_ptr<QSignalSpy> changes;

    explicit Harness(AudioFormat format = {48000.0, 2, true})
    {
        auto engine = std::make_unique<FakeAudioEngine>();
        fake = engine.get();
        fake->format = format;
        tone = std::make_unique<ToneGenerator>(std::move(engine));
        changes = std::make_unique<QSignalSpy>(tone.get(), &ToneGenerator::isPlayingChanged);
    }
};

struct BufferCase {
    double rate;
    std::uint32_t channels;
    std::uint32_t frames;
    friend void PrintTo(const BufferCase &c, std::ostream *os) { *os << c.rate << " Hz, " << c.channels << " ch"; }
};

class ToneBuffer : public testing::TestWithParam<BufferCase> {};

} // namespace

TEST_P(ToneBuffer, holdsOneSecondOfTheSameSineInEveryChannel)
{
    const auto [rate, channels, frames] = GetParam();
    Harness h({rate, channels, true});
    h.tone->start();

    ASSERT_TRUE(h.tone->isPlaying());
    ASSERT_EQ(h.fake->scheduled.size(), 1u);
    const AudioPCMBuffer &buffer = *h.fake->scheduled.front();
    // The frame count is the rate with its fraction dropped: 44100.7 Hz gives 44100 frames, while
    // the format keeps 44100.7.
    EXPECT_EQ(buffer.frameLength(), frames);
    EXPECT_EQ(buffer.format(), (AudioFormat{rate, channels, true}));
    EXPECT_EQ(h.fake->connectedFormats.front(), buffer.format());

    const float *first = buffer.floatChannelData(0);
    // Phase advance per frame in radians, 2π times 440 divided by the rate. The comparison below
    // is exact, so the order of operations counts: the sine is taken in double, narrowed to float
    // and then scaled by the float 0.18f.
    const double step = 2764.601535159018 / rate;
    // Each sample comes from its own index; an accumulated phase drifts from these by the end.
    for (std::uint32_t i : {0u, 1u, frames / 3, frames - 1})
        EXPECT_EQ(first[i], float(std::sin(step * double(i))) * 0.18f) << "frame " << i;

    float peak = 0;
    // Sign changes, two per period, so 440 periods give 880. The one that closes the last period
    // falls on the frame after the buffer and stays uncounted, which makes 879 and needs the
    // tolerance of 1.
    int crossings = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 1; c < channels; ++c)
            ASSERT_EQ(buffer.floatChannelData(c)[i], first[i]) << "channel " << c << " frame " << i;
        peak = std::max(peak, std::abs(first[i]));
        if (i > 0 && (first[i - 1] < 0) != (first[i] < 0))
            ++crossings;
    }
    EXPECT_LE(peak, 0.18f);
    EXPECT_GT(peak, 0.1799f);
    EXPECT_NEAR(crossings, 880, 1); // 440 periods in the second
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneBuffer,
                         testing::Values(BufferCase{48000.0, 2, 48000}, BufferCase{44100.0, 1, 44100},
                                         BufferCase{44100.7, 2, 44100}, BufferCase{96000.0, 6, 96000}),
                         [](const testing::TestParamInfo<BufferCase> &c) {
                             return "rate" + std::to_string(int(c.param.rate * 10)) + "tenthsHz_"
                                 + std::to_string(c.param.channels) + "ch";
                         });

TEST(ToneGenerator, loopSeamAtAnIntegralRateHasNoJump)
{
    Harness h({44100.0, 2, true});
    h.tone->start();
    ASSERT_EQ(h.fake->scheduled.size(), 1u);
    const float *s = h.fake->scheduled.front()->floatChannelData(0);
    const std::uint32_t n = 44100;
    // Played in a loop, frame 0 follows frame n-1 as frame n would have: the sine recurrence
    // x[k] = 2cos(w)·x[k-1] − x[k-2] holds across the seam as it does inside the buffer.
    const double w = 2764.601535159018 / 44100.0;
    // Indices wrap with % n: k = n combines frames 0, n-1 and n-2, and k = n + 1 combines 1, 0 and
    // n-1, so the two cover both triples that span the seam. n / 2 is the reference inside the
    // buffer, and 1e-6 leaves room for float rounding.
    auto residual = [&](std::uint32_t k) {
        return std::abs(double(s[k % n]) - 2 * std::cos(w) * s[(k - 1) % n] + s[(k - 2) % n]);
    };
    EXPECT_LT(residual(n), 1e-6);
    EXPECT_LT(residual(n + 1), 1e-6);
    EXPECT_LT(residual(n / 2), 1e-6);
}

TEST(ToneGenerator, formatWithoutUsableBufferStaysOffSilently)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Rates that are not finite, not positive or too large: 4294967296 is one more than a 32-bit
    // frame count can hold. 0.5 Hz would give zero frames once the fraction is dropped. Two rows
    // have a usable rate but integer samples or no channels.
    const AudioFormat cases[] = {
        {nan, 2, true},      {inf, 2, true},     {-inf, 2, true},         {0.0, 2, true},
        {-48000.0, 2, true}, {0.5, 2, true},     {4294967296.0, 2, true}, {1e12, 2, true},
        {48000.0, 2, false}, {48000.0, 0, true}, {4294967295.0, 2, true}, // a valid frame count, but more samples than any engine takes
    };
    for (const AudioFormat &format : cases) {
        SCOPED_TRACE(testing::Message() << format.sampleRate << " Hz, " << format.channelCount << " ch, float "
                                        << format.isFloat32);
        Harness h(format);
        testing::internal::CaptureStdout();
        h.tone->start();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(h.tone->isPlaying());
        // The format is read and refused before a player is attached or the engine started.
        EXPECT_EQ(h.fake->calls, QStringList{"outputFormat"});
        EXPECT_EQ(h.changes->count(), 0);
    }
}

TEST(ToneGenerator, startWhilePlayingAndStopWhileOffChangeNothing)
{
    Harness h;
    h.tone->stop();
    EXPECT_TRUE(h.fake->calls.isEmpty());

    h.tone->start();
    h.tone->start();
    EXPECT_EQ(h.fake->calls, kStartCalls);
    EXPECT_TRUE(h.tone->isPlaying());
    ASSERT_EQ(h.changes->count(), 1);
    EXPECT_EQ(h.changes->at(0).at(0).toBool(), true);

    h.tone->stop();
    h.tone->stop();
    EXPECT_EQ(h.fake->calls, kStartCalls + QStringList({"stopPlayer", "stopEngine"}));
    EXPECT_FALSE(h.tone->isPlaying());
    ASSERT_EQ(h.changes->count(), 2);
    EXPECT_EQ(h.changes->at(1).at(0).toBool(), false);
}

TEST(ToneGenerator, restartAttachesOnceAndFollowsTheNewOutputFormat)
{
    Harness h({48000.0, 2, true});
    h.tone->start();
    h.tone->stop();
    h.fake->format = {44100.0, 1, true}; // the default output changed while the tone was off
    // Dropping the calls of the first round leaves just the restart to compare. connectPlayer
    // comes again because the connection carries the format.
    h.fake->calls.clear();
    h.tone->start();

    EXPECT_TRUE(h.tone->isPlaying());
    EXPECT_EQ(h.fake->calls,
              (QStringList{"outputFormat", "connectPlayer", "prepare", "start", "scheduleLooping", "play"}));
    ASSERT_EQ(h.fake->scheduled.size(), 2u);
    EXPECT_EQ(h.fake->scheduled[1]->frameLength(), 44100u);
    EXPECT_EQ(h.fake->scheduled[1]->format(), (AudioFormat{44100.0, 1, true}));
    EXPECT_EQ(h.fake->connectedFormats.back(), (AudioFormat{44100.0, 1, true}));
    EXPECT_NE(h.fake->scheduled[0], h.fake->scheduled[1]);
}

TEST(ToneGenerator, failingEngineStartPrintsOneLineAndStaysOff)
{
    Harness h;
    // Each start takes the next text as its failure; the third finds none left and succeeds.
    h.fake->startResults = {QStringLiteral("Connection refused"), QStringLiteral("Stream\nbroken\r\n")};

    testing::internal::CaptureStdout();
    h.tone->start();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Orvalune: engine start failed: Connection refused\n");
    EXPECT_FALSE(h.tone->isPlaying());
    EXPECT_EQ(h.fake->calls, (QStringList{"outputFormat", "attachPlayer", "connectPlayer", "prepare", "start"}));
    EXPECT_TRUE(h.fake->scheduled.empty());

    // An error text spanning lines still makes a single diagnostic line.
    testing::internal::CaptureStdout();
    h.tone->start();
    // Each line break character becomes one space: the \n after Stream gives one, the trailing
    // \r\n gives two, and the final newline belongs to the diagnostic itself.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Orvalune: engine start failed: Stream broken  \n");
    EXPECT_FALSE(h.tone->isPlaying());

    // Once the engine starts again the tone plays, without a second attach or a stop in between.
    h.fake->calls.clear();
    testing::internal::CaptureStdout();
    h.tone->start();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(h.tone->isPlaying());
    EXPECT_EQ(h.fake->calls.count("attachPlayer"), 0);
    EXPECT_EQ(h.fake->calls.count("stopEngine"), 0);
    // Three starts, one signal: the two failed ones changed no state and so reported none.
    EXPECT_EQ(h.changes->count(), 1);
}
