/*
 * Measures how late each selected output device sounds and turns the differences into delays. A
 * run handles one member at a time: it plays the test signal through the measurement port, hands
 * the finished take to the analysis, stores the path and goes on, until a problem ends the run or
 * the last path is in. The number of stored paths doubles as the index of the current member. A
 * generation counter, raised by a start, a cancel and a failure, lets a callback from an earlier
 * run be recognised and dropped.
 */
#include "calibration/Calibration.h"

#include "calibration/Signal.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace calibration {

namespace {

// A recording whose loudest sample reaches this is taken as clipped somewhere on its way.
constexpr float kClipLevel = 0.99f;
// Noise in the lead-in above -34 dBFS RMS drowns a chirp at moderate level.
constexpr double kNoisyLevel = 0.02;

QString quoted(const QString &name)
{
    return QStringLiteral("„%1“").arg(name);
}

MeasurementFactory &factory()
{
    // A local static is built on first use, so the factory can be set from any initialisation code
    // without depending on the order of globals.
    static MeasurementFactory f;
    return f;
}

} // namespace

void setMeasurementFactory(MeasurementFactory f)
{
    factory() = std::move(f);
}

bool measurementAvailable()
{
    return bool(factory());
}

std::unique_ptr<measurement::Measurement> makeMeasurement()
{
    // Without a factory the result is null, so callers check it or ask measurementAvailable()
    // first.
    return factory() ? factory()() : nullptr;
}

std::vector<float> testChirp()
{
    return logChirp(kRate, kChirpSeconds, 200, 8000, 0.5f);
}

std::vector<float> testSignal()
{
    // At 48000 samples per second the lead-in is 12000 zeros and the chirp 7200 samples, 19200 in
    // all. The tail is not part of the signal; it is passed to the measurement separately.
    std::vector<float> signal(std::size_t(kLeadInSeconds * kRate), 0.0f);
    const auto chirp = testChirp();
    signal.insert(signal.end(), chirp.begin(), chirp.end());
    return signal;
}

std::vector<double> delaysFor(const std::vector<double> &pathMs)
{
    if (pathMs.empty())
        return {};
    // Only differences between paths count, so a latency common to all members drops out. Paths of
    // 12, 31 and 50 ms lie 0, 19 and 38 ms behind the earliest, which is 0, 4 and 8 steps after
    // rounding, and so give delays of 0, 20 and 40 ms.
    const double earliest = *std::min_element(pathMs.begin(), pathMs.end());
    std::vector<double> out;
    out.reserve(pathMs.size());
    for (double path : pathMs) {
        const double steps = std::round((path - earliest) / kDelayStepMs);
        out.push_back(std::clamp(steps * kDelayStepMs, 0.0, kMaxDelayMs));
    }
    return out;
}

TakeResult analyse(const measurement::Take &take, const std::vector<float> &chirp)
{
    TakeResult result;
    // The sink's monitor is searched first, because its arrival is the zero point for the path.
    // Without it neither the noise range nor the path could be worked out.
    const auto played = locate(take.reference, chirp);
    if (!played || played->peakToSidelobe < kClearPeak) {
        result.problem = Problem::notPlayed;
        return result;
    }
    // The microphone's samples from before the sink played: the room's own noise.
    const double playedUs = take.referenceOriginUs + played->position / take.rate * 1e6;
    // The played time is converted into an index of the microphone's samples. With the microphone
    // starting at 1000000 us and the chirp played at 1250000 us, the first 12000 samples at 48 kHz
    // are room noise. If the microphone started after that moment the value is negative and the
    // range becomes empty.
    const double quietEnd = (playedUs - take.microphoneOriginUs) / 1e6 * take.rate;
    const std::size_t noiseEnd = quietEnd > 0 ? std::size_t(quietEnd) : 0;
    // Clipping is tested before the search, so an overdriven recording is reported as such even
    // where the chirp could still be found in it.
    if (peakLevel(take.microphone) >= kClipLevel) {
        result.problem = Problem::clipping;
        return result;
    }
    const auto heard = locate(take.microphone, chirp);
    if (!heard || heard->peakToSidelobe < kClearPeak) {
        // The noise level only decides which reason is given for a chirp that was not found; a
        // clear chirp in a noisy room still counts. An empty noise range has level 0 and so leads
        // to noSignal.
        result.problem = rmsLevel(take.microphone, 0, noiseEnd) > kNoisyLevel ? Problem::noise : Problem::noSignal;
        result.peakToSidelobe = heard ? heard->peakToSidelobe : 0;
        return result;
    }
    // Each recording has its own origin, so positions are compared as times, not as sample
    // indices. A reference from 0 us with the chirp at sample 12000 gives 250000 us; a microphone
    // from 20000 us with it at sample 13440 gives 300000 us, a path of 50 ms.
    const double heardUs = take.microphoneOriginUs + heard->position / take.rate * 1e6;
    result.pathMs = (heardUs - playedUs) / 1000.0;
    result.peakToSidelobe = heard->peakToSidelobe;
    return result;
}

CalibrationRun::CalibrationRun(measurement::Measurement &measurement, QObject *parent)
    : QObject(parent),
      m_measurement(measurement),
      m_chirp(testChirp())
{
}

CalibrationRun::~CalibrationRun()
{
    // The measurement's callback captures this object, so a measurement still under way is
    // cancelled before the members go. No signal is emitted here.
    if (m_running)
        m_measurement.cancel();
}

void CalibrationRun::start(QList<Member> members, QString microphone)
{
    if (m_running)
        return;
    m_members = std::move(members);
    m_microphone = std::move(microphone);
    m_paths.clear();
    m_running = true;
    const unsigned generation = ++m_generation;
    // The zero timer moves even the early failures out of start(), so the caller can connect or
    // finish its own setup first. The generation check covers a cancel() that comes before the
    // timer fires, and the timer is dropped if this object is destroyed.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation != m_generation)
            return;
        if (m_members.size() < 2)
            fail(tr("Zum Einmessen braucht es mindestens zwei Ausgabegeräte."));
        else if (m_microphone.isEmpty())
            fail(tr("Kein Mikrofon gewählt."));
        else
            measureNext();
    });
}

void CalibrationRun::cancel()
{
    if (!m_running)
        return;
    // The state changes before the port is told, so a callback made from within its cancel() is
    // already ignored.
    m_running = false;
    ++m_generation;
    m_measurement.cancel();
    Q_EMIT cancelled();
}

void CalibrationRun::measureNext()
{
    const std::size_t index = m_paths.size();
    const Member &member = m_members[qsizetype(index)];
    Q_EMIT progress(tr("Messe %1 (%2 von %3) …").arg(quoted(member.name)).arg(index + 1).arg(m_members.size()),
                    int(index), int(m_members.size()));
    const unsigned generation = m_generation;
    if (!m_running) // cancelled by a receiver of the progress
        return;
    m_measurement.measure(
        member.sink, m_microphone, testSignal(), kRate, kTailSeconds,
        [this, generation](std::optional<measurement::Take> take, std::optional<measurement::Failure> failure) {
            // An answer may come after a cancel or during a later run. Taking it would store a
            // path for the wrong member.
            if (generation == m_generation && m_running)
                takeDone(std::move(take), std::move(failure));
        });
}

void CalibrationRun::takeDone(std::optional<measurement::Take> take, std::optional<measurement::Failure> failure)
{
    const Member &member = m_members[qsizetype(m_paths.size())];
    if (failure || !take) {
        using Kind = measurement::Failure::Kind;
        // A callback with neither take nor failure is handled as a server failure, with an empty
        // detail text.
        const Kind kind = failure ? failure->kind : Kind::server;
        if (kind == Kind::sinkMissing)
            fail(tr("%1 ist nicht mehr da. Die Verzögerungen bleiben, wie sie waren.").arg(quoted(member.name)));
        else if (kind == Kind::sourceMissing)
            fail(tr("Das Mikrofon ist nicht mehr da. Die Verzögerungen bleiben, wie sie waren."));
        else
            fail(tr("Die Messung auf %1 ist fehlgeschlagen: %2")
                     .arg(quoted(member.name), failure ? failure->detail : QString()));
        return;
    }
    const TakeResult result = analyse(*take, m_chirp);
    switch (result.problem) {
    case Problem::notPlayed:
        fail(tr("%1 hat das Testsignal nicht abgespielt. Die Verzögerungen bleiben, wie sie waren.")
                 .arg(quoted(member.name)));
        return;
    case Problem::clipping:
        fail(tr("Das Mikrofon übersteuert bei %1. Bitte leiser stellen oder das Mikrofon weiter weg stellen, "
                "dann erneut einmessen.")
                 .arg(quoted(member.name)));
        return;
    case Problem::noise:
        fail(tr("Zu viele Störgeräusche: das Testsignal von %1 war nicht sicher zu erkennen. Bitte für Ruhe sorgen "
                "und erneut einmessen.")
                 .arg(quoted(member.name)));
        return;
    case Problem::noSignal:
        fail(tr("Von %1 war nichts zu hören. Ist das Gerät eingeschaltet, laut genug und in Hörweite des "
                "Mikrofons?")
                 .arg(quoted(member.name)));
        return;
    case Problem::none:
        break;
    }
    // Storing the path moves the index on to the next member, so this happens only after the take
    // has passed every check.
    m_paths.push_back(result.pathMs);
    if (m_paths.size() < std::size_t(m_members.size())) {
        measureNext();
        return;
    }
    // The run is over before the last signals go out, so their receivers see isRunning() as false.
    m_running = false;
    const std::vector<double> delays = delaysFor(m_paths);
    QList<Measured> measured;
    for (qsizetype i = 0; i < m_members.size(); ++i)
        measured.append({m_members[i].id, m_members[i].name, m_paths[std::size_t(i)], delays[std::size_t(i)]});
    Q_EMIT progress(tr("Fertig gemessen."), int(m_members.size()), int(m_members.size()));
    Q_EMIT succeeded(measured);
}

void CalibrationRun::fail(const QString &message)
{
    // Clearing the flag before the signal lets a receiver of failed() start a new run straight
    // away.
    m_running = false;
    ++m_generation;
    Q_EMIT failed(message);
}

} // namespace calibration
