// The tone as the server plays it, recorded from the sink's monitor.
#include "EngineTestSupport.h"
#include "platform/engine/PulseEngine.h"
#include "tone/ToneGenerator.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

// Records a sink's monitor as float samples for as long as the test keeps pumping it.
class MonitorRecording {
public:
    MonitorRecording(const PulseFixture &fixture, const QString &sinkName, int rate, int channels)
        : m_channels(channels)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), fixture.server());
        env.insert(QStringLiteral("HOME"), fixture.directory() + QStringLiteral("/home"));
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral("parec"),
                        {QStringLiteral("--device=") + sinkName + QStringLiteral(".monitor"),
                         QStringLiteral("--format=float32le"), QStringLiteral("--rate=%1").arg(rate),
                         QStringLiteral("--channels=%1").arg(channels), QStringLiteral("--latency-msec=20"),
                         QStringLiteral("--raw")});
    }
    ~MonitorRecording()
    {
        m_process.kill();
        m_process.waitForFinished(2000);
    }

    bool started() { return m_process.waitForStarted(3000); }

    // Keeps the pipe drained so that the recorder never stalls and drops audio.
    void pump(int ms)
    {
        QDeadlineTimer until(ms);
        while (!until.hasExpired()) {
            m_process.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(20, until.remainingTime()))));
            m_bytes += m_process.readAllStandardOutput();
        }
    }

    // One channel of everything recorded so far.
    std::vector<float> channel(int c) const
    {
        const qsizetype frameBytes = qsizetype(sizeof(float)) * m_channels;
        std::vector<float> out(std::size_t(m_bytes.size() / frameBytes));
        for (std::size_t i = 0; i < out.size(); ++i)
            std::memcpy(&out[i], m_bytes.constData() + qsizetype(i) * frameBytes + c * qsizetype(sizeof(float)),
                        sizeof(float));
        return out;
    }

private:
    QProcess m_process;
    QByteArray m_bytes;
    int m_channels;
};

} // namespace

TEST_P(PulseEngineOn, playsAnUnbrokenToneOnTheDefaultSink)
{
    PulseFixture fixture(GetParam(), {sink(QStringLiteral("spk"), 48000, 2)});
    ASSERT_TRUE(fixture.ok()) << fixture.error().toStdString();
    ASSERT_EQ(fixture.defaultSink(), QStringLiteral("spk"));

    MonitorRecording recording(fixture, QStringLiteral("spk"), 48000, 2);
    ASSERT_TRUE(recording.started());
    recording.pump(300);
    ToneGenerator tone(std::make_unique<PulseEngine>(fixture.server()));
    tone.start();
    ASSERT_TRUE(tone.isPlaying());
    recording.pump(2800); // long enough for the loop seam to pass twice
    tone.stop();
    recording.pump(300);

    const std::vector<float> left = recording.channel(0);
    const std::vector<float> right = recording.channel(1);
    auto loud = [](float v) { return std::abs(v) > 0.02f; };
    const auto first = std::find_if(left.begin(), left.end(), loud);
    const auto last = std::find_if(left.rbegin(), left.rend(), loud).base();
    ASSERT_NE(first, left.end()) << "nothing reached the sink";
    // Leave out the ramps where the tone begins and ends.
    const std::size_t begin = std::size_t(first - left.begin()) + 480;
    const std::size_t end = std::size_t(last - left.begin()) - 480;
    ASSERT_GT(end, begin + std::size_t(2 * 48000)) << "the tone played for less than two seconds";

    // A pure sine obeys x[n] = 2cos(w)·x[n-1] − x[n-2]; a gap, a repeated or a dropped
    // stretch, or a jump at the seam breaks it by far more than 16-bit rounding does.
    const double w = 2 * std::numbers::pi * 440 / 48000;
    double worst = 0;
    float peak = 0;
    int crossings = 0;
    std::size_t firstCrossing = 0, lastCrossing = 0;
    for (std::size_t n = begin; n < end; ++n) {
        worst = std::max(worst, std::abs(left[n] - 2 * std::cos(w) * left[n - 1] + left[n - 2]));
        peak = std::max(peak, std::abs(left[n]));
        ASSERT_EQ(left[n], right[n]) << "channels differ at frame " << n;
        if ((left[n - 1] < 0) != (left[n] < 0)) {
            if (crossings++ == 0)
                firstCrossing = n;
            lastCrossing = n;
        }
    }
    EXPECT_LT(worst, 2e-3) << "discontinuity in the recorded tone";
    EXPECT_NEAR(peak, 0.18, 0.005);
    const double hz = (crossings - 1) / 2.0 / (double(lastCrossing - firstCrossing) / 48000);
    EXPECT_NEAR(hz, 440.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseEngineOn, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
