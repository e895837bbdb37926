// Device levels read from a real sound server.
#include "platform/engine/PulseLevelMonitor.h"
#include "EngineTestSupport.h"
#include "StreamProbe.h"

#include <QMap>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class LevelMonitorOn : public ::testing::TestWithParam<SoundServer> {};

// Every peak each device reported, in order.
struct Reports {
    // Keyed by device; a device gets its entry with its first report, so one that never reported
    // reads as an empty list through value().
    QMap<QString, QList<float>> peaks;
    levels::LevelMonitor::PeakHandler handler()
    {
        // The handler holds a pointer to this object, so a Reports must outlive the watch it is
        // given to. The tests declare it before the watch, which is therefore destroyed first.
        return [this](const QString &uid, float peak) { peaks[uid] << peak; };
    }
};

// Takes a copy because it sorts. An even count gives the upper of the two middle values: {0.1,
// 0.5} has size 2, index 1, so 0.5. An empty list gives -1, which no expected level comes near.
float median(QList<float> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1.0f : values[values.size() / 2];
}

// Index of the module that made the sink, which unload-module needs to take the sink away again;
// -1 if there is none.
int moduleOf(const PulseFixture &fixture, const QString &sinkName)
{
    for (const PulseFixture::Module &m : fixture.modules())
        if (m.name == QLatin1String("module-null-sink")
            && m.arguments.contains(QStringLiteral("sink_name=") + sinkName))
            return m.index;
    return -1;
}

// Lets the tests compare which devices are being recorded without depending on the order in which
// their streams came up.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// Follows one watch through its whole life: streams appear, levels arrive, the streams stay the
// same ones, and the end of the watch removes them. The silent sink beside the playing one shows
// that levels are kept apart by device.
TEST_P(LevelMonitorOn, APlayingSinkReadsNearItsTonesAmplitudeAndASilentOneNearZero)
{
    PulseFixture fixture(GetParam(), {sink(QStringLiteral("loud"), 48000, 2), sink(QStringLiteral("quiet"), 48000, 2)});
    ASSERT_TRUE(fixture.ok()) << fixture.error().toStdString();
    StreamProbe probe(fixture.server());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.play(QStringLiteral("loud"), StreamProbe::sine(440, 10.0, 0.5f)));

    PulseLevelMonitor monitor(fixture.server());
    Reports reports;
    auto watch = monitor.watch({QStringLiteral("loud"), QStringLiteral("quiet")}, reports.handler());
    QTRY_COMPARE_WITH_TIMEOUT(sorted(monitor.recording()),
                              (QStringList{QStringLiteral("loud"), QStringLiteral("quiet")}), 5000);
    // Thirty readings leave at least twenty once the first ten are dropped below.
    QTRY_VERIFY_WITH_TIMEOUT(reports.peaks.value(QStringLiteral("loud")).size() >= 30, 10000);

    // The first readings may still hold the start of the tone; the steady ones are its peak.
    const QList<float> loud = reports.peaks.value(QStringLiteral("loud")).mid(10);
    // The median bears a few stray readings; the maximum below then makes sure that not even a
    // single one overshoots the amplitude by more than 0.05.
    EXPECT_NEAR(median(loud), 0.5f, 0.05f);
    EXPECT_LE(*std::max_element(loud.begin(), loud.end()), 0.55f);
    const QList<float> quiet = reports.peaks.value(QStringLiteral("quiet"));
    // This also guards the next check, which must not dereference the maximum of an empty list.
    ASSERT_FALSE(quiet.isEmpty()) << "a silent device says so once";
    EXPECT_LE(*std::max_element(quiet.begin(), quiet.end()), 0.01f);
    EXPECT_LE(quiet.size(), 2) << "silence is not repeated";

    // The desktop's mixers see whose level meter it is.
    const QString outputs = fixture.pactl({QStringLiteral("list"), QStringLiteral("source-outputs")});
    EXPECT_TRUE(outputs.contains(QStringLiteral("application.id = \"org.orvalune.Orvalune\"")))
        << outputs.toStdString();
    EXPECT_TRUE(outputs.contains(QStringLiteral("media.role = \"filter\""))) << outputs.toStdString();

    // The streams stay as they are while they read: no connection or stream is made anew.
    const QStringList listShort{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")};
    // The listing holds the index of each stream, and a stream made anew would get another one, so
    // equal text after many more readings means the same streams are still there.
    const QString streams = fixture.pactl(listShort);
    QTRY_VERIFY_WITH_TIMEOUT(reports.peaks.value(QStringLiteral("loud")).size() >= 130, 15000);
    EXPECT_EQ(fixture.pactl(listShort), streams);

    // Ending the watch ends the streams on the server.
    watch.reset();
    // The monitor's own list is empty as soon as the watch is gone, while the server removes its
    // streams in its own time; hence the wait further down.
    EXPECT_TRUE(monitor.recording().isEmpty());
    // Counted after the reset, so that a report delivered later shows as a difference.
    const qsizetype before = reports.peaks.value(QStringLiteral("loud")).size();
    QTRY_VERIFY_WITH_TIMEOUT(
        fixture.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")})
            .trimmed()
            .isEmpty(),
        5000);
    // qWait runs the event loop, so a report still queued would be delivered here and be counted.
    QTest::qWait(200);
    EXPECT_EQ(reports.peaks.value(QStringLiteral("loud")).size(), before) << "no report after the watch";
}

TEST_P(LevelMonitorOn, ASinkThatGoesAwayEndsItsWatchAndOneThatComesBackIsWatchedAgain)
{
    PulseFixture fixture(GetParam(), {sink(QStringLiteral("stays"), 48000, 2), sink(QStringLiteral("goes"), 48000, 2)});
    ASSERT_TRUE(fixture.ok()) << fixture.error().toStdString();
    StreamProbe probe(fixture.server());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.play(QStringLiteral("goes"), StreamProbe::sine(440, 20.0, 0.3f)));

    PulseLevelMonitor monitor(fixture.server());
    Reports reports;
    // No sink is called "never"; asking for it must not keep the other two from being recorded.
    auto watch =
        monitor.watch({QStringLiteral("stays"), QStringLiteral("goes"), QStringLiteral("never")}, reports.handler());
    QTRY_COMPARE_WITH_TIMEOUT(sorted(monitor.recording()),
                              (QStringList{QStringLiteral("goes"), QStringLiteral("stays")}), 5000);
    // The size is tested first because last() needs a list that is not empty. A level above 0.2
    // shows that the 0.3 tone has arrived, so the later fall to zero is a real change.
    QTRY_VERIFY_WITH_TIMEOUT(reports.peaks.value(QStringLiteral("goes")).size() >= 5
                                 && reports.peaks.value(QStringLiteral("goes")).last() > 0.2f,
                             5000);
    EXPECT_LE(reports.peaks.value(QStringLiteral("never")).size(), 1);

    const int module = moduleOf(fixture, QStringLiteral("goes"));
    ASSERT_GE(module, 0);
    // Unloading its module removes the sink from the running server, while the connection and the
    // other sink stay.
    fixture.pactl({QStringLiteral("unload-module"), QString::number(module)});
    QTRY_COMPARE_WITH_TIMEOUT(monitor.recording(), QStringList{QStringLiteral("stays")}, 5000);
    // The last report has to be zero, or a meter would stay at the level the tone had when the
    // sink vanished.
    QTRY_COMPARE_WITH_TIMEOUT(reports.peaks.value(QStringLiteral("goes")).last(), 0.0f, 2000);

    // Plugged in again under its name, it is read again.
    fixture.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=goes"),
                   QStringLiteral("norewinds=1")});
    // The watch from the start of the test is still the one in use; nothing asks for the sink a
    // second time.
    QTRY_COMPARE_WITH_TIMEOUT(sorted(monitor.recording()),
                              (QStringList{QStringLiteral("goes"), QStringLiteral("stays")}), 5000);
}

// The monitor and its watch are made once and kept across the kill and the restart, so
// reconnecting is left to the monitor.
TEST_P(LevelMonitorOn, AServerThatRestartsIsReadAgain)
{
    PulseFixture fixture(GetParam(), {sink(QStringLiteral("spk"), 48000, 2)});
    ASSERT_TRUE(fixture.ok()) << fixture.error().toStdString();
    PulseLevelMonitor monitor(fixture.server());
    Reports reports;
    auto watch = monitor.watch({QStringLiteral("spk")}, reports.handler());
    QTRY_COMPARE_WITH_TIMEOUT(monitor.recording(), QStringList{QStringLiteral("spk")}, 5000);

    fixture.kill();
    // Waiting for the empty list first makes sure the loss was noticed; otherwise the check after
    // the restart could pass on the old entry.
    QTRY_VERIFY_WITH_TIMEOUT(monitor.recording().isEmpty(), 5000);
    ASSERT_TRUE(fixture.restart()) << fixture.error().toStdString();
    QTRY_COMPARE_WITH_TIMEOUT(monitor.recording(), QStringList{QStringLiteral("spk")}, 15000);

    // Made only now, so that the tone plays on the restarted server.
    StreamProbe probe(fixture.server());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.play(QStringLiteral("spk"), StreamProbe::sine(440, 5.0, 0.4f)));
    // Being listed as recording is not enough: nothing played before the restart, so a level above
    // 0.3 can only come from the 0.4 tone read over the new connection.
    QTRY_VERIFY_WITH_TIMEOUT(!reports.peaks.value(QStringLiteral("spk")).isEmpty()
                                 && reports.peaks.value(QStringLiteral("spk")).last() > 0.3f,
                             5000);
}

INSTANTIATE_TEST_SUITE_P(Servers, LevelMonitorOn, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
