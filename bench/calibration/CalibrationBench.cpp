// The calibration's accuracy and duration for 2, 3 and 5 speakers in the simulated room, on
// PulseAudio and on PipeWire. The error is the calibration's relative delay against the one the
// test's own client measures on the same loopbacks in the same run.

#include "SimulatedRoom.h"

#include "calibration/Calibration.h"
#include "platform/measurement/PulseMeasurement.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

namespace {

// One line of the final table. Times add up only over runs that succeeded, and `errors` counts
// comparisons rather than runs: 5 speakers over 5 good runs give 4 × 5 = 20, the divisor of the
// mean error.
struct Row {
    const char *server;
    int speakers;
    int runs = 0;
    int failures = 0;
    double worstErrorMs = 0;
    double sumErrorMs = 0;
    int errors = 0;
    double sumSeconds = 0;
};

// Processes events while it waits, so that the calibration's signals can arrive on this thread.
// `done` is tested before the timer, so a condition already met returns true even with a timeout
// of 0.
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void measure(SoundServer server, int count, int runs, Row &row)
{
    // One entry per speaker, so `count` may be at most 5. The values are unevenly spaced and not
    // in rising order: against the first they differ by 55, 180, 110 and 270.
    static const int latencies[] = {40, 95, 220, 150, 310};
    QList<SimulatedRoom::Speaker> speakers;
    for (int i = 0; i < count; ++i)
        speakers.append({QStringLiteral("s%1").arg(i), latencies[i]});
    PulseFixture pulse(server, SimulatedRoom::devices(speakers), SimulatedRoom::loopbacks(speakers));
    if (!pulse.ok()) {
        std::fprintf(stderr, "%s did not start: %s\n", soundServerName(server), qPrintable(pulse.error()));
        // Leaving here or at a missing reference path keeps `row.runs` at 0, and the table shows
        // 0/0 with zero figures.
        return;
    }
    StreamProbe noise(pulse.server());
    noise.play(QStringLiteral("room"), SimulatedRoom::noise(120, 0.005f));
    QThread::msleep(1000);

    // Measured once, before the first calibration, and in speaker order: every run below is
    // compared with these same values.
    std::vector<double> truth;
    for (const auto &s : speakers) {
        const auto path = SimulatedRoom::pathMs(pulse, s.sink);
        if (!path) {
            std::fprintf(stderr, "%s: no reference path for %s\n", soundServerName(server), qPrintable(s.sink));
            return;
        }
        truth.push_back(*path);
    }

    PulseMeasurement measurement(pulse.server());
    calibration::CalibrationRun calibration(measurement);
    for (int run = 0; run < runs; ++run) {
        QList<calibration::Member> members;
        for (int i = 0; i < count; ++i)
            members.append({std::uint32_t(100 + i), speakers[i].sink, speakers[i].sink});
        // Stays empty on a failure and on a timeout alike, which is how both end up counted as
        // failures below.
        std::optional<QList<calibration::Measured>> result;
        bool ended = false;
        const auto ok = QObject::connect(&calibration, &calibration::CalibrationRun::succeeded,
                                         [&](const QList<calibration::Measured> &m) {
                                             result = m;
                                             ended = true;
                                         });
        const auto bad = QObject::connect(&calibration, &calibration::CalibrationRun::failed, [&](const QString &why) {
            std::fprintf(stderr, "%s: %s\n", soundServerName(server), qPrintable(why));
            ended = true;
        });
        QElapsedTimer timer;
        timer.start();
        calibration.start(members, QString::fromLatin1(SimulatedRoom::microphone));
        runUntil([&] { return ended; }, 60000);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        // The handlers hold references to this iteration's locals while `calibration` lives on, so
        // they must go before the iteration ends.
        QObject::disconnect(ok);
        QObject::disconnect(bad);
        ++row.runs;
        if (!result) {
            ++row.failures;
            continue;
        }
        row.sumSeconds += seconds;
        // Relative to the first speaker, both ways.
        for (int i = 1; i < count; ++i) {
            // Subtracting the first speaker cancels any delay common to all paths. With reference
            // paths of 60 and 115 ms and measured ones of 70 and 126, 56 is compared with 55: an
            // error of 1 ms.
            const double measured = (*result)[i].pathMs - (*result)[0].pathMs;
            const double expected = truth[std::size_t(i)] - truth[0];
            const double error = std::abs(measured - expected);
            row.worstErrorMs = std::max(row.worstErrorMs, error);
            row.sumErrorMs += error;
            ++row.errors;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // An argument that is zero, negative or not a number gives one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<Row> rows;
    for (SoundServer server : {SoundServer::PulseAudio, SoundServer::PipeWire}) {
        for (int count : {2, 3, 5}) {
            Row row{soundServerName(server), count};
            measure(server, count, runs, row);
            rows.push_back(row);
        }
    }
    std::printf("%-11s %8s %8s %14s %14s %12s\n", "server", "speakers", "ok/runs", "mean error ms", "worst error ms",
                "duration s");
    for (const Row &r : rows) {
        // Without a successful run both divisors are 0, so 0.0 is printed instead.
        const int ok = r.runs - r.failures;
        std::printf("%-11s %8d %5d/%-2d %14.2f %14.2f %12.2f\n", r.server, r.speakers, ok, r.runs,
                    r.errors ? r.sumErrorMs / r.errors : 0.0, r.worstErrorMs, ok ? r.sumSeconds / ok : 0.0);
    }
    return 0;
}
