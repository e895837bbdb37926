#pragma once

#include "ports/Measurement.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

// The calibration's measurements on the sound server: one playback stream on the member's sink
// and two record streams in this one client, the microphone and that sink's monitor, so that
// both recordings carry times of one clock (pa_stream_get_time against the monotonic clock).
// The monitor shows when the sink really played, whatever the playback stream's start-up took.
// Calls from the main thread wait for the server at most about two seconds each; a measurement
// itself runs on libpulse's thread and is collected on the main thread.
class PulseMeasurement final : public QObject, public measurement::Measurement {
    Q_OBJECT
public:
    // An empty server address means the desktop's server (PULSE_SERVER or the default socket).
    explicit PulseMeasurement(QString server = {}, QObject *parent = nullptr);
    ~PulseMeasurement() override;
    PulseMeasurement(const PulseMeasurement &) = delete;
    PulseMeasurement &operator=(const PulseMeasurement &) = delete;

    QList<measurement::Microphone> microphones() override;
    QString defaultMicrophone() override;
    void
    measure(const QString &sink, const QString &source, std::vector<float> signal, int rate, double tailSeconds,
            std::function<void(std::optional<measurement::Take>, std::optional<measurement::Failure>)> done) override;
    void cancel() override;

private:
    void poll();

    class State;
    std::unique_ptr<State> d;
    QTimer m_poll;
};
