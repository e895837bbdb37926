#pragma once

#include "ports/HotKeyPort.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// In-memory hot-key platform: accepts every registration unless told to refuse a combination
// or the next call, records every call, and delivers presses to the installed handler.
class FakeHotKeyPort : public hotkey::HotKeyPort {
public:
    struct Registration {
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        hotkey::EventHotKeyID hotKeyID;
        hotkey::HotKeyDescription description; // empty for a plain registration
    };

    int installCount = 0;
    std::vector<Registration> registerCalls;
    std::vector<hotkey::EventHotKeyRef> unregisterCalls;
    // Combinations (keyCode, modifiers) that registration refuses with eventHotKeyExistsErr.
    std::set<std::pair<std::uint32_t, std::uint32_t>> refused;
    // Makes registration report success but hand back no reference.
    bool returnNullRef = false;
    // Refuses a combination while an earlier registration still holds it, as a real platform does.
    bool refuseHeld = false;
    // How the desktop treats registrations; one that decides answers through report().
    hotkey::HotKeyBinding bindingMode = hotkey::HotKeyBinding::grabbed;

    hotkey::OSStatus installEventHandler(hotkey::EventHandler handler) override
    {
        ++installCount;
        m_handler = std::move(handler);
        return hotkey::noErr;
    }

    hotkey::OSStatus registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, hotkey::EventHotKeyID hotKeyID,
                                         hotkey::EventHotKeyRef *outRef) override
    {
        registerCalls.push_back({keyCode, modifiers, hotKeyID, {}});
        if (refused.count({keyCode, modifiers}))
            return hotkey::eventHotKeyExistsErr;
        if (refuseHeld) {
            for (const auto &[ref, combo] : m_liveCombos)
                if (combo == std::pair(keyCode, modifiers))
                    return hotkey::eventHotKeyExistsErr;
        }
        if (returnNullRef) {
            *outRef = nullptr;
            return hotkey::noErr;
        }
        // NOLINTNEXTLINE(performance-no-int-to-ptr): distinct non-null handle numbers, never dereferenced
        *outRef = reinterpret_cast<hotkey::EventHotKeyRef>(std::uintptr_t(0x1000 + registerCalls.size()));
        m_live[*outRef] = hotKeyID;
        m_liveCombos[*outRef] = {keyCode, modifiers};
        return hotkey::noErr;
    }

    hotkey::OSStatus registerDescribedHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                             hotkey::EventHotKeyID hotKeyID,
                                             const hotkey::HotKeyDescription &description,
                                             hotkey::EventHotKeyRef *outRef) override
    {
        const hotkey::OSStatus status = registerEventHotKey(keyCode, modifiers, hotKeyID, outRef);
        registerCalls.back().description = description;
        return status;
    }

    hotkey::HotKeyBinding binding() const override { return bindingMode; }
    void setBindingHandler(const hotkey::BindingHandler &handler) override { m_bindingHandler = handler; }

    hotkey::OSStatus unregisterEventHotKey(hotkey::EventHotKeyRef ref) override
    {
        unregisterCalls.push_back(ref);
        m_liveCombos.erase(ref);
        return m_live.erase(ref) ? hotkey::noErr : hotkey::eventHotKeyInvalidErr;
    }

    hotkey::OSStatus getEventHotKeyID(hotkey::EventRef event, hotkey::EventHotKeyID *outID) override
    {
        if (event != m_currentEvent || !m_currentHasID)
            return hotkey::eventParameterNotFoundErr;
        *outID = m_currentID;
        return hotkey::noErr;
    }

    bool hasHandler() const { return bool(m_handler); }
    bool hasBindingHandler() const { return bool(m_bindingHandler); }
    // The live reference of the registration with this id, or null.
    hotkey::EventHotKeyRef refFor(std::uint32_t id) const
    {
        for (const auto &[ref, hotKeyID] : m_live)
            if (hotKeyID.id == id)
                return ref;
        return nullptr;
    }
    // What a desktop that decides made of a registration: a trigger, or a refusal (which
    // ends the registration here as well).
    void report(hotkey::EventHotKeyRef ref, hotkey::OSStatus status, const std::string &trigger = {})
    {
        if (status != hotkey::noErr) {
            m_live.erase(ref);
            m_liveCombos.erase(ref);
        }
        if (m_bindingHandler)
            m_bindingHandler(ref, status, trigger);
    }
    std::size_t liveCount() const { return m_live.size(); }

    // Delivers a press carrying the given id, as the platform would.
    hotkey::OSStatus press(std::uint32_t id, std::uint32_t signature = 0x4F52564C)
    {
        return deliver(true, {signature, id});
    }
    // Delivers an event from which the id cannot be read.
    hotkey::OSStatus pressUnreadable() { return deliver(true, {}); }
    hotkey::OSStatus pressNullEvent() { return m_handler(nullptr); }

private:
    hotkey::OSStatus deliver(bool hasID, hotkey::EventHotKeyID id)
    {
        int token = 0;
        m_currentEvent = reinterpret_cast<hotkey::EventRef>(&token);
        m_currentHasID = hasID;
        m_currentID = id;
        const hotkey::OSStatus status = m_handler(m_currentEvent);
        m_currentEvent = nullptr;
        return status;
    }

    hotkey::EventHandler m_handler;
    hotkey::BindingHandler m_bindingHandler;
    std::map<hotkey::EventHotKeyRef, hotkey::EventHotKeyID> m_live;
    std::map<hotkey::EventHotKeyRef, std::pair<std::uint32_t, std::uint32_t>> m_liveCombos;
    hotkey::EventRef m_currentEvent = nullptr;
    bool m_currentHasID = false;
    hotkey::EventHotKeyID m_currentID;
};
