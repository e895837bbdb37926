#pragma once

#include "ports/LevelMonitor.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

// Device levels read from the sound server: one peak-detecting record stream on each watched
// sink's monitor, one float a fragment at 25 Hz, so the server does the metering and wakes this
// process only for a few bytes. The streams run on a connection of their own (made at the first
// watch, made again whenever it is lost) and leave the sinks free to suspend. Peaks reach the
// main thread gathered, at most 25 times a second for all devices together; a silence already
// told is not told again, so a silent device wakes nothing but the stream's own thread.
class PulseLevelMonitor final : public QObject, public levels::LevelMonitor {
    Q_OBJECT
public:
    static constexpr unsigned kRate = 25;

    // An empty server address means the desktop's server (PULSE_SERVER or the default socket).
    explicit PulseLevelMonitor(QString server = {}, QObject *parent = nullptr);
    ~PulseLevelMonitor() override;

    std::unique_ptr<Watch> watch(const QStringList &uids, PeakHandler handler) override;

    // The watched devices whose stream records now.
    QStringList recording() const;

private:
    class WatchHandle;
    class State;

    void unwatch(WatchHandle *watch);
    void sync();
    void deliverSoon();
    void deliver();

    std::unique_ptr<State> d;
    std::vector<WatchHandle *> m_watches;
    QTimer m_delivery;
};
