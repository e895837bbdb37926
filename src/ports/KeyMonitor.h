#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// Key-down events of all of the application's own windows, seen before any control gets them.
namespace keys {

// A key-down event in the terms hot-key records use.
struct KeyDownEvent {
    // Device-independent modifier bits: shift 0x20000, control 0x40000, option 0x80000,
    // command 0x100000.
    std::uint64_t modifierFlags = 0;
    // The virtual key code of the key's position on the reference keyboard, or unknownKeyCode.
    std::uint16_t keyCode = 0;
    // What the key types without any modifier; none when it types nothing.
    std::optional<QString> charactersIgnoringModifiers;
};

// A key that has no place on the reference keyboard; no hot key can be made of it.
inline constexpr std::uint16_t unknownKeyCode = 0xFFFF;

using MonitorHandle = std::uint64_t;

class KeyMonitor {
public:
    // Returns true to swallow the event: no control and no shortcut of the application sees it.
    using Handler = std::function<bool(const KeyDownEvent &event)>;

    virtual ~KeyMonitor() = default;

    // Runs on the main thread for every key-down event until the monitor is removed. None when
    // no monitor could be installed. A handler may remove its own monitor while it runs.
    virtual std::optional<MonitorHandle> addLocalMonitorForKeyDown(Handler handler) = 0;
    // Unknown or already removed handles are ignored.
    virtual void removeMonitor(MonitorHandle handle) = 0;
};

namespace detail {
inline KeyMonitor *&applicationKeyMonitorSlot()
{
    static KeyMonitor *monitor = nullptr;
    return monitor;
}
} // namespace detail

// The process entry installs the platform's monitor once; views that record keys use it. Not
// owned: it must outlive every view. Without one, no monitor can be installed.
inline void setApplicationKeyMonitor(KeyMonitor *monitor)
{
    detail::applicationKeyMonitorSlot() = monitor;
}
inline KeyMonitor *applicationKeyMonitor()
{
    return detail::applicationKeyMonitorSlot();
}

} // namespace keys
