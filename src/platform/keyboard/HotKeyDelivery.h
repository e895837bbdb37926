#pragma once

#include "ports/HotKeyPort.h"

#include <vector>

namespace keyboard {

// A pressed hot key handed to the port's handler as an event that the handler can ask for the
// key's ID, and only while it runs; presses delivered from within the handler nest.
class HotKeyDelivery {
public:
    void deliver(const hotkey::EventHandler &handler, hotkey::EventHotKeyID hotKeyID)
    {
        if (!handler)
            return;
        const PressEvent event{hotKeyID};
        m_delivering.push_back(&event);
        // Copied: the handler may replace itself.
        const hotkey::EventHandler current = handler;
        current(reinterpret_cast<hotkey::EventRef>(const_cast<PressEvent *>(&event)));
        m_delivering.pop_back();
    }

    hotkey::OSStatus hotKeyID(hotkey::EventRef event, hotkey::EventHotKeyID *outID) const
    {
        if (!event || !outID || m_delivering.empty()
            || reinterpret_cast<const PressEvent *>(event) != m_delivering.back())
            return hotkey::eventParameterNotFoundErr;
        *outID = m_delivering.back()->hotKeyID;
        return hotkey::noErr;
    }

private:
    struct PressEvent {
        hotkey::EventHotKeyID hotKeyID;
    };
    std::vector<const PressEvent *> m_delivering;
};

} // namespace keyboard
