/*
 * Plays a tone through PulseEngine on fixture servers and checks the result from both sides: what
 * ToneGenerator reports and which streams the server itself lists through pactl. The cases cover a
 * stream that takes over the format of the current default sink, starts that must fail, and a
 * server killed in the middle of playback. Two helpers turn pactl's short, tab-separated listings
 * into values the tests can compare.
 */
#include "platform/engine/PulseEngine.h"
#include "EngineTestSupport.h"
#include "tone/ToneGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// One entry per stream on the server. Skipping empty parts makes a server without streams give an
// empty list instead of a list with one empty string, so tests can compare with QStringList().
QStringList sinkInputs(const PulseFixture &fixture)
{
    return fixture.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A stream's listing names its sink by index, so the name has to be looked up first. The size
// check passes over the empty piece after the last newline; an unknown name gives a null string.
QString sinkIndex(const PulseFixture &fixture, const QString &name)
{
    for (const QString &line :
         fixture.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).split('\n')) {
        const QStringList cols = line.split('\t');
        if (cols.size() > 1 && cols[1] == name)
            return cols[0];
    }
    return {};
}

} // namespace

TEST_P(PulseEngineOn, streamFollowsTheDefaultSinkFormatAndEndsOnStop)
{
    PulseFixture fixture(GetParam(), {sink(QStringLiteral("wide"), 48000, 2), sink(QStringLiteral("mono"), 44100, 1)});
    ASSERT_TRUE(fixture.ok()) << fixture.error().toStdString();
    fixture.pactl({QStringLiteral("set-default-sink"), QStringLiteral("wide")});
    // One generator serves both rounds, so the second start has to pick up the new default sink
    // instead of reusing the format of the first.
    ToneGenerator tone(std::make_unique<PulseEngine>(fixture.server()));

    struct Expected {
        QString sink;
        QString sampleSpec;
    };
    for (const Expected &e : {Expected{QStringLiteral("wide"), QStringLiteral("float32le 2ch 48000Hz")},
                              Expected{QStringLiteral("mono"), QStringLiteral("float32le 1ch 44100Hz")}}) {
        SCOPED_TRACE(e.sink.toStdString());
        fixture.pactl({QStringLiteral("set-default-sink"), e.sink});
        tone.start();
        ASSERT_TRUE(tone.isPlaying());
        const QStringList inputs = sinkInputs(fixture);
        ASSERT_EQ(inputs.size(), 1) << inputs.join('\n').toStdString();
        const QStringList cols = inputs[0].split('\t');
        // The columns are stream index, sink index, client, driver and sample specification, so
        // five are needed before column 4 can be read.
        ASSERT_GE(cols.size(), 5);
        EXPECT_EQ(cols[1], sinkIndex(fixture, e.sink));
        EXPECT_EQ(cols[4], e.sampleSpec);

        tone.stop();
        EXPECT_FALSE(tone.isPlaying());
        // Stop returns once the server has let go of the stream.
        EXPECT_EQ(sinkInputs(fixture), QStringList());
    }
}

TEST_P(PulseEngineOn, unreachableServerFailsWithOneLine)
{
    PulseFixture frozen(GetParam(), {sink(QStringLiteral("spk"), 48000, 2)});
    PulseFixture empty(GetParam()); // answers, but has no sink to play on
    ASSERT_TRUE(frozen.ok()) << frozen.error().toStdString();
    ASSERT_TRUE(empty.ok()) << empty.error().toStdString();
    frozen.freeze(); // accepts the connection, never answers

    struct Case {
        const char *what;
        QString server;
    };
    // The three cases fail at different stages: there is no socket to connect to, the connection
    // gets no answer, or the server answers but offers no sink.
    for (const Case &c :
         {Case{"no server", QStringLiteral("unix:") + frozen.directory() + QStringLiteral("/absent/native")},
          Case{"frozen server", frozen.server()}, Case{"no sink", empty.server()}}) {
        SCOPED_TRACE(c.what);
        ToneGenerator tone(std::make_unique<PulseEngine>(c.server));
        testing::internal::CaptureStdout();
        tone.start();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(tone.isPlaying());
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(out.rfind("Orvalune: engine start failed: ", 0), 0u) << out;
        // The literal is the prefix plus the newline; a longer output means at least one character
        // of error text stands between them.
        EXPECT_GT(out.size(), std::strlen("Orvalune: engine start failed: \n")) << "no error text";
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(out.back(), '\n');
    }
    frozen.thaw();
}

TEST_P(PulseEngineOn, playsAgainAfterTheServerWentAwayWhilePlaying)
{
    PulseFixture fixture(GetParam(), {sink(QStringLiteral("spk"), 48000, 2)});
    ASSERT_TRUE(fixture.ok()) << fixture.error().toStdString();
    ToneGenerator tone(std::make_unique<PulseEngine>(fixture.server()));
    tone.start();
    ASSERT_TRUE(tone.isPlaying());

    fixture.kill();
    tone.stop(); // on a dead connection: must neither hang nor crash
    EXPECT_FALSE(tone.isPlaying());

    ASSERT_TRUE(fixture.restart()) << fixture.error().toStdString();
    tone.start();
    EXPECT_TRUE(tone.isPlaying());
    // Exactly one stream: the new start made its own, and nothing of the one before the kill came
    // back.
    EXPECT_EQ(sinkInputs(fixture).size(), 1);
    tone.stop();
    EXPECT_EQ(sinkInputs(fixture), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseEngineOn, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
