#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// How loud the output devices play right now: the peak of each watched device's sound, read
// from the sound server a few times a second, as a desktop's mixer reads its level bars.
namespace levels {

class LevelMonitor {
public:
    // A device's peak since its last report, 0 (silence) to 1 (full scale), on the main thread.
    using PeakHandler = std::function<void(const QString &uid, float peak)>;

    // Watching lasts as long as this object; destroying it stops the reports at once.
    class Watch {
    public:
        virtual ~Watch() = default;
    };

    virtual ~LevelMonitor() = default;

    // Main thread. Reports peaks of the devices with these UIDs, about 25 times a second each,
    // until the watch is destroyed. A device that is gone, or goes away, reports 0 once and
    // nothing more; one that comes back (re-plugged, or after the server restarted) is watched
    // again. The handler never runs inside this call. The monitor must outlive its watches.
    virtual std::unique_ptr<Watch> watch(const QStringList &uids, PeakHandler handler) = 0;
};

namespace detail {
inline LevelMonitor *&applicationLevelMonitorSlot()
{
    static LevelMonitor *monitor = nullptr;
    return monitor;
}
} // namespace detail

// The process entry installs the platform's monitor once; views that show levels use it. Not
// owned: it must outlive every view. Without one, no level can be read and meters stay at rest.
inline void setApplicationLevelMonitor(LevelMonitor *monitor)
{
    detail::applicationLevelMonitorSlot() = monitor;
}
inline LevelMonitor *applicationLevelMonitor()
{
    return detail::applicationLevelMonitorSlot();
}

} // namespace levels
