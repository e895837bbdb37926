#pragma once

#include "ports/Measurement.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace calibration {

// How the program gets to the sound server for measuring; set once at start by the process
// entry. Without it there is no calibration.
using MeasurementFactory = std::function<std::unique_ptr<measurement::Measurement>()>;
void setMeasurementFactory(MeasurementFactory factory);
bool measurementAvailable();
std::unique_ptr<measurement::Measurement> makeMeasurement();

// The delay slider's rule: 0 to 400 ms in steps of 5 ms.
inline constexpr double kDelayStepMs = 5;
inline constexpr double kMaxDelayMs = 400;

// The test signal: a 150 ms sweep at -6 dBFS over the range every speaker plays, after a
// quarter second of silence that shows the room's noise, and a second of listening after it.
inline constexpr int kRate = 48000;
inline constexpr double kChirpSeconds = 0.15;
inline constexpr double kLeadInSeconds = 0.25;
inline constexpr double kTailSeconds = 1.0;
std::vector<float> testChirp();
// The chirp after its lead-in of silence: what one member plays.
std::vector<float> testSignal();

// Each member's delay is how late it sounds: the multi-output holds every other member back by
// the difference. So a member's delay is (its path - the shortest path), rounded to the
// slider's steps and held within its range; the member heard first gets 0.
std::vector<double> delaysFor(const std::vector<double> &pathMs);

enum class Problem { none, notPlayed, clipping, noise, noSignal };

struct TakeResult {
    Problem problem = Problem::none;
    // How much later the microphone heard the signal than the member's sink played it.
    double pathMs = 0;
    double peakToSidelobe = 0;
};

// Reads one take: where the chirp is in the sink's monitor and in the microphone.
TakeResult analyse(const measurement::Take &take, const std::vector<float> &chirp);

struct Member {
    std::uint32_t id = 0;
    QString sink; // the device's UID
    QString name;
};

struct Measured {
    std::uint32_t id = 0;
    QString name;
    double pathMs = 0;
    double delayMs = 0;
};

// Measures the members one after another through the microphone. Nothing it does changes a
// delay: the caller applies the result it reports.
class CalibrationRun : public QObject {
    Q_OBJECT
public:
    explicit CalibrationRun(measurement::Measurement &measurement, QObject *parent = nullptr);
    ~CalibrationRun() override;

    bool isRunning() const { return m_running; }
    // Two or more members; reports through the signals below, never from within start().
    void start(QList<Member> members, QString microphone);
    // Ends a running measurement; reports cancelled().
    void cancel();

Q_SIGNALS:
    void progress(const QString &text, int done, int total);
    void succeeded(const QList<calibration::Measured> &result);
    void failed(const QString &message);
    void cancelled();

private:
    void measureNext();
    void takeDone(std::optional<measurement::Take> take, std::optional<measurement::Failure> failure);
    void fail(const QString &message);

    measurement::Measurement &m_measurement;
    QList<Member> m_members;
    QString m_microphone;
    std::vector<double> m_paths;
    std::vector<float> m_chirp;
    bool m_running = false;
    unsigned m_generation = 0;
};

} // namespace calibration
