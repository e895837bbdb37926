/*
 * Runs a CalibrationRun against a fake room and checks the order of measurement, the reported
 * paths and delays, and the ways a run can end. Each test gives a FakeMeasurement its noise and
 * paths and passes it to run(), which starts the calibration, turns the event loop until an ending
 * signal arrives and returns an Outcome. The fake keeps its own list of the members it was asked
 * to measure, so reports can be compared with what the room saw.
 */
#include "calibration/Calibration.h"
#include "calibration/Signal.h"

#include "FakeMeasurement.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace calibration;

namespace {

// The second field is the key under which a test files a path in room.paths; the third is the name
// shown in progress and failure texts.
QList<Member> members()
{
    return {{11, QStringLiteral("a"), QStringLiteral("Küche")},
            {12, QStringLiteral("b"), QStringLiteral("Bad")},
            {13, QStringLiteral("c"), QStringLiteral("Flur")}};
}

struct Outcome {
    QList<Measured> measured;
    QString failure;
    bool cancelled = false;
    QStringList progress;
};

// cancelAfterProgress is the zero-based index of the progress text at which to cancel. The default
// -1 never matches, since the text is appended first and size() - 1 is then at least 0.
Outcome run(FakeMeasurement &room, QList<Member> list = members(), int cancelAfterProgress = -1)
{
    CalibrationRun calibration(room);
    Outcome outcome;
    bool ended = false;
    QObject::connect(&calibration, &CalibrationRun::succeeded, [&](const QList<Measured> &m) {
        outcome.measured = m;
        ended = true;
    });
    QObject::connect(&calibration, &CalibrationRun::failed, [&](const QString &m) {
        outcome.failure = m;
        ended = true;
    });
    QObject::connect(&calibration, &CalibrationRun::cancelled, [&] {
        outcome.cancelled = true;
        ended = true;
    });
    QObject::connect(&calibration, &CalibrationRun::progress, [&](const QString &text, int, int) {
        outcome.progress.append(text);
        if (outcome.progress.size() - 1 == cancelAfterProgress)
            calibration.cancel();
    });
    calibration.start(std::move(list), QStringLiteral("mic"));
    // Still running here means that the ending must arrive later, through the event loop. This
    // holds for a refused list too, because NeedsTwoMembers also comes through here.
    EXPECT_TRUE(calibration.isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 20000));
    EXPECT_FALSE(calibration.isRunning());
    return outcome;
}

} // namespace

TEST(CalibrationRun, MeasuresEachMemberInTurnAndReportsPathsAndDelays)
{
    FakeMeasurement room;
    room.noise = 0.01f;
    room.paths = {
        {QStringLiteral("a"), {40.0, 0.3f}}, {QStringLiteral("b"), {95.3, 0.1f}}, {QStringLiteral("c"), {220.0, 0.4f}}};
    const Outcome outcome = run(room);
    ASSERT_TRUE(outcome.failure.isEmpty()) << outcome.failure.toStdString();
    EXPECT_EQ(room.measured, (QStringList{"a", "b", "c"}));
    ASSERT_EQ(outcome.measured.size(), 3);
    const double expected[] = {40.0, 95.3, 220.0};
    // Lag behind the shortest path, in steps of 5 ms: 95.3 - 40 = 55.3 gives 55, and 220 - 40
    // gives 180.
    const double delays[] = {0, 55, 180};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outcome.measured[i].id, members()[i].id);
        EXPECT_NEAR(outcome.measured[i].pathMs, expected[i], 0.05);
        EXPECT_EQ(outcome.measured[i].delayMs, delays[i]);
    }
    EXPECT_EQ(outcome.progress.first(), QStringLiteral("Messe „Küche“ (1 von 3) …"));
}

TEST(CalibrationRun, StopsAtTheFirstMemberThatFailsWithItsReason)
{
    struct Case {
        const char *what;
        FakeMeasurement::Path b;
        float noise;
        const char *message;
    };
    // The noise applies to every member, so in the second case a at 0.3 must still pass where b at
    // 0.02 drowns.
    const Case cases[] = {
        {"silent path", {95, 0.0f}, 0.001f, "Von „Bad“ war nichts zu hören."},
        {"noise", {95, 0.02f}, 0.2f, "Zu viele Störgeräusche"},
        {"clipping", {95, 2.5f}, 0.0f, "Das Mikrofon übersteuert bei „Bad“."},
        {"vanished", {95, 0.3f, false}, 0.0f, "„Bad“ ist nicht mehr da."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeMeasurement room;
        room.noise = c.noise;
        room.paths = {
            {QStringLiteral("a"), {40.0, 0.3f}}, {QStringLiteral("b"), c.b}, {QStringLiteral("c"), {220.0, 0.3f}}};
        const Outcome outcome = run(room);
        EXPECT_TRUE(outcome.measured.isEmpty());
        EXPECT_TRUE(outcome.failure.startsWith(QString::fromUtf8(c.message))) << outcome.failure.toStdString();
        // b was tried and c was not. The result of a exists by now but is not reported.
        EXPECT_EQ(room.measured, (QStringList{"a", "b"}));
    }
}

TEST(CalibrationRun, CancelHalfWayReportsNoResult)
{
    FakeMeasurement room;
    room.paths = {
        {QStringLiteral("a"), {40.0, 0.3f}}, {QStringLiteral("b"), {95, 0.3f}}, {QStringLiteral("c"), {220.0, 0.3f}}};
    const Outcome outcome = run(room, members(), 1);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_TRUE(outcome.measured.isEmpty());
    EXPECT_TRUE(outcome.failure.isEmpty());
    EXPECT_EQ(room.cancels, 1);
    // The cancel came as the second member was announced: it never plays.
    QTest::qWait(20);
    // The short wait gives a measurement of b that was still queued the chance to show up.
    EXPECT_EQ(room.measured, (QStringList{"a"}));
}

TEST(CalibrationRun, NeedsTwoMembers)
{
    FakeMeasurement room;
    room.paths = {{QStringLiteral("a"), {40.0, 0.3f}}};
    const Outcome outcome = run(room, members().mid(0, 1));
    EXPECT_FALSE(outcome.failure.isEmpty());
    EXPECT_TRUE(room.measured.isEmpty());
}
