#pragma once

#include "ports/HotKeyPort.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// Turns key combinations into system-wide hot keys and runs the action stored for the one
// pressed. Confined to the main thread.
class HotKeyCenter {
public:
    // The process entry installs the platform's port once, before the first shared().
    // Later calls are ignored: the shared center keeps the port it was created with.
    static void setPlatformPort(std::unique_ptr<hotkey::HotKeyPort> port);
    // Created on first use; lives until the process ends. Without a platform port every
    // registration is refused.
    static HotKeyCenter &shared();

    // The port is not owned and must outlive the center.
    explicit HotKeyCenter(hotkey::HotKeyPort *port);
    HotKeyCenter(const HotKeyCenter &) = delete;
    HotKeyCenter &operator=(const HotKeyCenter &) = delete;

    // A combination the platform refuses is dropped silently; its id is used up all the same.
    void registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::function<void()> action);
    void unregisterAll();

private:
    void installHandler();
    hotkey::OSStatus handleEvent(hotkey::EventRef event);

    hotkey::HotKeyPort *m_port;
    std::map<std::uint32_t, std::function<void()>> m_actions;
    std::map<std::uint32_t, hotkey::EventHotKeyRef> m_refs;
    std::uint32_t m_nextID = 1;
    bool m_handlerInstalled = false;
};
