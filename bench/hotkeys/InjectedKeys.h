#pragma once

#include <QString>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdint>

// Key presses injected through the X server's XTEST extension from a connection of the
// benchmark's own, so that a figure can start at the press itself: press() reads the clock right
// before the request leaves the process. The X server handles them as it handles a keyboard's,
// passive grabs included.
class InjectedKeys {
public:
    using Clock = std::chrono::steady_clock;

    // X keysyms of the keys the benchmarks press.
    static constexpr std::uint32_t space = 0x20;
    static constexpr std::uint32_t controlLeft = 0xffe3;
    static constexpr std::uint32_t altLeft = 0xffe9;

    explicit InjectedKeys(const QString &display);
    ~InjectedKeys();
    InjectedKeys(const InjectedKeys &) = delete;
    InjectedKeys &operator=(const InjectedKeys &) = delete;

    // Connected, with XTEST, and every key used so far found on the keyboard map.
    bool ok() const { return m_ok; }

    // The time at which the press was sent.
    Clock::time_point press(std::uint32_t keysym);
    void release(std::uint32_t keysym);
    // Waits until the X server has handled every request sent so far.
    void sync();

private:
    bool send(std::uint8_t type, std::uint32_t keysym, Clock::time_point *sentAt);

    xcb_connection_t *m_connection = nullptr;
    xcb_key_symbols_t *m_symbols = nullptr;
    std::uint32_t m_root = 0;
    bool m_ok = false;
};
