#pragma once

#include "ports/KeyMonitor.h"

#include <map>

// Key-down monitors driven by the test: key events are handed over directly, installing can be
// refused, and additions and removals are counted.
class FakeKeyMonitor final : public keys::KeyMonitor {
public:
    std::optional<keys::MonitorHandle> addLocalMonitorForKeyDown(Handler handler) override
    {
        ++adds;
        if (refuse)
            return std::nullopt;
        const keys::MonitorHandle handle = next++;
        monitors.emplace(handle, std::move(handler));
        return handle;
    }

    void removeMonitor(keys::MonitorHandle handle) override
    {
        ++removes;
        monitors.erase(handle);
    }

    // True when a monitor swallowed the event.
    bool press(std::uint64_t modifierFlags, std::uint16_t keyCode, std::optional<QString> chars = std::nullopt)
    {
        const keys::KeyDownEvent event{modifierFlags, keyCode, std::move(chars)};
        for (auto it = monitors.begin(); it != monitors.end();) {
            const Handler handler = it->second;
            const keys::MonitorHandle handle = it->first;
            if (handler(event))
                return true;
            it = monitors.upper_bound(handle);
        }
        return false;
    }

    std::size_t installed() const { return monitors.size(); }

    bool refuse = false;
    int adds = 0;
    int removes = 0;

private:
    std::map<keys::MonitorHandle, Handler> monitors;
    keys::MonitorHandle next = 1;
};
