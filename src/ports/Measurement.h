#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Playing a signal on one output while recording a microphone: what the calibration needs of
// the sound server.
namespace measurement {

struct Microphone {
    QString name;           // the source's name on the server
    QString description;    // as the desktop's mixers show it
    bool isMonitor = false; // a sink's monitor: what that sink plays, no sound of the room
};

// One playback with its two recordings, on one clock: the microphone, and the monitor of the
// sink that played, which shows when the sink itself played the signal.
struct Take {
    int rate = 0;
    std::vector<float> microphone; // mono
    std::vector<float> reference;  // mono
    // Where sample 0 of each recording was taken, in microseconds of one clock.
    double microphoneOriginUs = 0;
    double referenceOriginUs = 0;
};

struct Failure {
    enum class Kind { sinkMissing, sourceMissing, server };
    Kind kind = Kind::server;
    QString detail;
};

class Measurement {
public:
    virtual ~Measurement() = default;
    // The server's sources: real microphones first, monitors of sinks after them.
    virtual QList<Microphone> microphones() = 0;
    // The server's default source; empty when there is none.
    virtual QString defaultMicrophone() = 0;
    // Plays `signal` (mono, at `rate`) once on `sink`, recording `source` and the sink's monitor
    // from before it starts until `tailSeconds` after it ends. `done` runs once on the main
    // thread, unless cancel() came first.
    virtual void measure(const QString &sink, const QString &source, std::vector<float> signal, int rate,
                         double tailSeconds, std::function<void(std::optional<Take>, std::optional<Failure>)> done) = 0;
    // Ends a running measurement; its `done` is not called.
    virtual void cancel() = 0;
};

} // namespace measurement
