/*
 * Runs whole calibrations against a room simulated on a private sound server and checks them
 * against the loopback latencies measured by a separate client. The fixture's room() starts the
 * server and the background noise, and calibrate() drives one CalibrationRun through the event
 * loop and turns its closing signal into an Outcome. Tests first check that the server came up,
 * because the rest of a room exists only then. Results are compared by position, so speakers,
 * reference paths and measured values have to stay in the same order.
 */
#include "SimulatedRoom.h"

#include "HardwareTestSupport.h"

#include "DirectTermination.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "calibration/ApplyDelays.h"
#include "calibration/Calibration.h"
#include "platform/hardware/PulseAudioHardware.h"
#include "platform/measurement/PulseMeasurement.h"

#include <QTimer>

#include <gtest/gtest.h>

using calibration::CalibrationRun;
using calibration::Measured;
using calibration::Member;

namespace {

class CalibrationInRoom : public OnBothServers {
protected:
    // Each closing signal sets ended together with its own field. After a timeout ended stays
    // false and the rest keeps its defaults, so an empty failure alone does not mean success.
    struct Outcome {
        bool ended = false;
        QList<Measured> measured;
        QString failure;
        bool cancelled = false;
    };

    // Ids count up from 100 in list order. The label has to match the one SimulatedRoom::devices
    // gives the sink, since the expected failure messages quote it, as in "Lautsprecher mute".
    static QList<Member> members(const QList<SimulatedRoom::Speaker> &speakers)
    {
        QList<Member> out;
        std::uint32_t id = 100;
        for (const auto &s : speakers)
            out.append({id++, s.sink, QStringLiteral("Lautsprecher ") + s.sink});
        return out;
    }

    // Runs a calibration to its end; `cancelAt` cancels it this long after the second member's
    // measurement began.
    static Outcome calibrate(const PulseFixture &pulse, const QList<SimulatedRoom::Speaker> &speakers,
                             std::optional<int> cancelAt = std::nullopt)
    {
        return calibrate(pulse, members(speakers), cancelAt);
    }
    static Outcome calibrate(const PulseFixture &pulse, const QList<Member> &list,
                             std::optional<int> cancelAt = std::nullopt)
    {
        PulseMeasurement measurement(pulse.server());
        CalibrationRun run(measurement);
        Outcome outcome;
        // Connected before start(), so that an end reported from inside start() is caught too.
        QObject::connect(&run, &CalibrationRun::succeeded, [&](const QList<Measured> &m) {
            outcome.measured = m;
            outcome.ended = true;
        });
        QObject::connect(&run, &CalibrationRun::failed, [&](const QString &m) {
            outcome.failure = m;
            outcome.ended = true;
        });
        QObject::connect(&run, &CalibrationRun::cancelled, [&] {
            outcome.cancelled = true;
            outcome.ended = true;
        });
        // One member done means the second is under way. The timer has run as its context, so it
        // is dropped if run is destroyed before it fires.
        QObject::connect(&run, &CalibrationRun::progress, [&](const QString &, int done, int) {
            if (cancelAt && done == 1)
                QTimer::singleShot(*cancelAt, &run, [&run] { run.cancel(); });
        });
        run.start(list, QString::fromLatin1(SimulatedRoom::microphone));
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // On a timeout the caller gets the untouched outcome.
        EXPECT_TRUE(waitFor([&] { return outcome.ended; }, 30000));
        return outcome;
    }

    // The room with its noise running, its loopbacks settled.
    struct Room {
        Room(SoundServer server, const QList<SimulatedRoom::Speaker> &speakers, const QStringList &extra)
            : pulse(server, SimulatedRoom::devices(speakers), SimulatedRoom::loopbacks(speakers) + extra)
        {
        }
        // Declared before noise and therefore destroyed after it: the probe goes while its server
        // still exists.
        PulseFixture pulse;
        std::unique_ptr<StreamProbe> noise;
    };
    // When the server fails, the returned room has a null noise. Callers must assert pulse.ok()
    // before they touch it.
    std::unique_ptr<Room> room(const QList<SimulatedRoom::Speaker> &speakers, const QStringList &extra = {}) const
    {
        auto r = std::make_unique<Room>(GetParam(), speakers, extra);
        if (!r->pulse.ok())
            return r;
        r->noise = std::make_unique<StreamProbe>(r->pulse.server());
        // -46 dBFS of noise in the room, as a quiet living room gives a microphone.
        if (r->noise->ok())
            r->noise->play(QStringLiteral("room"), SimulatedRoom::noise(60, 0.005f));
        // The noise lasts 60 seconds, which covers this pause, the reference chirps and the 30
        // seconds calibrate() allows.
        QThread::msleep(1000);
        return r;
    }
};

} // namespace

TEST_P(CalibrationInRoom, RecoversTheRelativeDelaysOfThreeSpeakers)
{
    const QList<SimulatedRoom::Speaker> speakers{
        {QStringLiteral("near"), 40}, {QStringLiteral("mid"), 95}, {QStringLiteral("far"), 220}};
    const auto r = room(speakers);
    ASSERT_TRUE(r->pulse.ok()) << r->pulse.error().toStdString();
    ASSERT_TRUE(r->noise->ok());

    // What the loopbacks really do, by the test's own client: the reference for the calibration.
    std::vector<double> truth;
    // Three rounds of at least 900 ms for each speaker, so this loop takes over 8 seconds.
    for (const auto &s : speakers) {
        const auto path = SimulatedRoom::pathMs(r->pulse, s.sink);
        ASSERT_TRUE(path) << s.sink.toStdString();
        truth.push_back(*path);
    }

    const Outcome outcome = calibrate(r->pulse, speakers);
    ASSERT_TRUE(outcome.failure.isEmpty()) << outcome.failure.toStdString();
    // Fatal, because the code below indexes all three results.
    ASSERT_EQ(outcome.measured.size(), 3);
    const double tolerance = GetParam() == SoundServer::PipeWire ? 5.0 : 2.0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(speakers[i].sink.toStdString());
        // Relative to the nearest speaker, from which the delays are counted.
        const double measured = outcome.measured[i].pathMs - outcome.measured[0].pathMs;
        // Subtracting the first speaker removes any offset common to all paths, so the two methods
        // need not agree in absolute terms. With reference paths of 41 and 96 ms, the second
        // speaker is expected at 55.
        const double expected = truth[std::size_t(i)] - truth[0];
        std::printf("%s: loopback %.2f ms, calibration %.2f ms, relative %.2f against %.2f ms\n",
                    speakers[i].sink.toUtf8().constData(), truth[std::size_t(i)], outcome.measured[i].pathMs, measured,
                    expected);
        EXPECT_NEAR(measured, expected, tolerance);
    }
    // The delays are those differences in the slider's steps.
    EXPECT_EQ(outcome.measured[0].delayMs, 0.0);
    // From the requested latencies: 95 - 40 = 55 and 220 - 40 = 180. The margin is one 5 ms step
    // plus the tolerance, so 48 to 62 ms passes here on PulseAudio and 45 to 65 on PipeWire.
    EXPECT_NEAR(outcome.measured[1].delayMs, 55.0, 5.0 + tolerance);
    EXPECT_NEAR(outcome.measured[2].delayMs, 180.0, 5.0 + tolerance);
    // The exact comparison works because multiples of 5 have no rounding error in a double: 180
    // leaves 0, 182.5 would leave 2.5.
    EXPECT_EQ(std::fmod(outcome.measured[2].delayMs, 5.0), 0.0);
}

TEST_P(CalibrationInRoom, AppliedDelaysMakeTheMultiOutputArriveTogether)
{
    const QList<SimulatedRoom::Speaker> speakers{
        {QStringLiteral("near"), 40}, {QStringLiteral("mid"), 95}, {QStringLiteral("far"), 220}};
    const auto r = room(speakers);
    ASSERT_TRUE(r->pulse.ok()) << r->pulse.error().toStdString();
    std::vector<double> truth;
    for (const auto &s : speakers) {
        const auto path = SimulatedRoom::pathMs(r->pulse, s.sink);
        ASSERT_TRUE(path) << s.sink.toStdString();
        truth.push_back(*path);
    }

    PulseAudioHardware hw(OutputDevices::aggregateUID, r->pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);
    const QStringList sinks{QStringLiteral("near"), QStringLiteral("mid"), QStringLiteral("far")};
    controller.setSelected(idsOf(controller, sinks));
    controller.activate();
    ASSERT_TRUE(controller.isActive());
    // Measured while the output plays, and applied with one rebuild.
    const Outcome outcome = calibrate(r->pulse, calibration::selectedMembers(controller));
    ASSERT_TRUE(outcome.failure.isEmpty()) << outcome.failure.toStdString();
    // The calibration was given the controller's own members, not the ids from 100 that members()
    // makes up, so its results belong to this controller.
    calibration::applyDelays(controller, outcome.measured);
    // Applying rebuilds the output, so it has to be active again afterwards.
    ASSERT_TRUE(controller.isActive());
    waitFor([] { return false; }, 800); // the new loopbacks settle

    // One chirp through the multi-output: when each member plays it, plus its path to the room.
    StreamProbe probe(r->pulse.server());
    ASSERT_TRUE(probe.ok());
    // Recording starts before playback, and one probe records all three sinks, so their times can
    // be compared with each other.
    ASSERT_TRUE(probe.record(sinks));
    const auto chirp = StreamProbe::chirp(0.03, 0.5f);
    std::vector<float> signal = StreamProbe::silence(0.1);
    signal.insert(signal.end(), chirp.begin(), chirp.end());
    ASSERT_TRUE(probe.play(OutputDevices::aggregateUID, signal));
    waitFor([] { return false; }, 1200);
    const auto recordings = probe.finish();
    controller.deactivate();
    ASSERT_EQ(recordings.size(), 3u);
    std::vector<double> arrivals;
    for (std::size_t i = 0; i < 3; ++i) {
        const double played = StreamProbe::timeOf(recordings[i], chirp);
        ASSERT_GT(played, 0) << sinks[qsizetype(i)].toStdString();
        // timeOf counts in microseconds, the paths in milliseconds. For equal arrivals near has to
        // play about 180 ms after far and mid about 125 ms after it: 180 + 40 = 125 + 95 = 0 +
        // 220.
        arrivals.push_back(played / 1000.0 + truth[i]);
    }
    const auto [earliest, latest] = std::minmax_element(arrivals.begin(), arrivals.end());
    std::printf("arrivals at the microphone spread over %.2f ms\n", *latest - *earliest);
    // The 5 ms steps leave what the loopbacks' latencies are off their multiples of 5 (about
    // 1 ms here); PipeWire realises the multi-output's own loopbacks only to within a few ms.
    EXPECT_LT(*latest - *earliest, GetParam() == SoundServer::PipeWire ? 15.0 : 2.0);
}

TEST_P(CalibrationInRoom, FailuresNameTheirCauseAndGiveNoResult)
{
    struct Case {
        const char *what;
        QList<SimulatedRoom::Speaker> speakers;
        QStringList extra;
        // Only the beginning of the failure text, compared as UTF-8.
        const char *message;
    };
    // Volume percentages are cubic, so 300% multiplies the amplitude by 27. The clipping message
    // names "a" because that speaker is measured first.
    const Case cases[] = {
        {"a speaker without a path into the room",
         {{QStringLiteral("a"), 40}, {QStringLiteral("mute"), std::nullopt}},
         {},
         "Von „Lautsprecher mute“ war nichts zu hören."},
        // Far above full scale at the microphone.
        {"clipping",
         {{QStringLiteral("a"), 40}, {QStringLiteral("b"), 95}},
         {"set-sink-volume room 300%"},
         "Das Mikrofon übersteuert bei „Lautsprecher a“."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = room(c.speakers, c.extra);
        ASSERT_TRUE(r->pulse.ok()) << r->pulse.error().toStdString();
        const Outcome outcome = calibrate(r->pulse, c.speakers);
        // In the first case "a" can be heard and only "mute" fails, yet no partial result may come
        // out.
        EXPECT_TRUE(outcome.measured.isEmpty());
        EXPECT_TRUE(outcome.failure.startsWith(QString::fromUtf8(c.message))) << outcome.failure.toStdString();
    }
}

TEST_P(CalibrationInRoom, CancelHalfWayEndsItsStreams)
{
    const QList<SimulatedRoom::Speaker> speakers{{QStringLiteral("a"), 40}, {QStringLiteral("b"), 95}};
    const auto r = room(speakers);
    ASSERT_TRUE(r->pulse.ok()) << r->pulse.error().toStdString();
    const Outcome outcome = calibrate(r->pulse, speakers, 300);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_TRUE(outcome.measured.isEmpty());
    // Only the loopbacks and the noise still play; no recording is left.
    EXPECT_TRUE(waitFor([&] {
        // Each of the two loopbacks records one monitor and plays into the room, which makes two
        // source outputs, and with the noise three sink inputs. Trimming removes the final
        // newline, which would otherwise count as one more entry. The lists are polled because
        // streams may take a moment to disappear.
        return r->pulse.pactl({"list", "short", "source-outputs"}).trimmed().split('\n').size() == 2
            && r->pulse.pactl({"list", "short", "sink-inputs"}).trimmed().split('\n').size() == 3;
    }));
}

INSTANTIATE_TEST_SUITE_P(Servers, CalibrationInRoom, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
