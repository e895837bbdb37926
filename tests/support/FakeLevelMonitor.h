#pragma once

#include "ports/LevelMonitor.h"

#include <QSet>

#include <algorithm>
#include <vector>

// Device levels driven by the test: peaks are handed to the watches directly, and the watched
// devices can be read back.
class FakeLevelMonitor final : public levels::LevelMonitor {
public:
    ~FakeLevelMonitor() override
    {
        for (Handle *watch : watches)
            watch->monitor = nullptr;
    }

    std::unique_ptr<Watch> watch(const QStringList &uids, PeakHandler handler) override
    {
        ++watchesMade;
        auto watch = std::make_unique<Handle>(this, QSet<QString>(uids.begin(), uids.end()), std::move(handler));
        watches.push_back(watch.get());
        return watch;
    }

    // Every device some watch watches now.
    QSet<QString> watched() const
    {
        QSet<QString> all;
        for (const Handle *watch : watches)
            all |= watch->uids;
        return all;
    }

    // Reports a peak to every watch of the device, as the real monitor does on the main thread.
    void peak(const QString &uid, float value)
    {
        const std::vector<Handle *> now = watches;
        for (Handle *watch : now)
            if (std::find(watches.begin(), watches.end(), watch) != watches.end() && watch->uids.contains(uid))
                watch->handler(uid, value);
    }

    struct Handle final : Watch {
        Handle(FakeLevelMonitor *owner, QSet<QString> devices, PeakHandler onPeak)
            : monitor(owner),
              uids(std::move(devices)),
              handler(std::move(onPeak))
        {
        }
        ~Handle() override
        {
            if (monitor)
                monitor->watches.erase(std::remove(monitor->watches.begin(), monitor->watches.end(), this),
                                       monitor->watches.end());
        }
        FakeLevelMonitor *monitor;
        QSet<QString> uids;
        PeakHandler handler;
    };

    std::vector<Handle *> watches;
    int watchesMade = 0;
};
