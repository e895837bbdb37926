#pragma once

#include <cstdint>
#include <functional>

// System-wide hot keys, shaped like the event-manager calls the hot-key center was designed
// around: one handler for the whole process, registrations identified by an id record and
// undone through an opaque reference, and the pressed id read back from the event.
namespace hotkey {

using OSStatus = std::int32_t;

constexpr OSStatus noErr = 0;
constexpr OSStatus paramErr = -50;
constexpr OSStatus eventParameterNotFoundErr = -9870;
constexpr OSStatus eventInternalErr = -9868;
// The combination is already held, by this process or another program.
constexpr OSStatus eventHotKeyExistsErr = -9878;
// The key or the modifiers cannot be expressed on this platform.
constexpr OSStatus eventHotKeyInvalidErr = -9879;

// Modifier masks of a registration; other bits carry no meaning for the port.
constexpr std::uint32_t cmdKey = 0x0100;
constexpr std::uint32_t shiftKey = 0x0200;
constexpr std::uint32_t optionKey = 0x0800;
constexpr std::uint32_t controlKey = 0x1000;

struct EventHotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
};
static_assert(sizeof(EventHotKeyID) == 8);

// Opaque handles: only the port that made them knows what they stand for.
struct OpaqueEventHotKeyRef;
using EventHotKeyRef = OpaqueEventHotKeyRef *;
struct OpaqueEventRef;
using EventRef = OpaqueEventRef *;

// Called on the Qt main thread for each press of a registered combination. The event is
// valid only during the call.
using EventHandler = std::function<OSStatus(EventRef event)>;

class HotKeyPort {
public:
    virtual ~HotKeyPort() = default;

    virtual OSStatus installEventHandler(EventHandler handler) = 0;
    // noErr and a non-null *outRef mean the combination now fires the handler system-wide.
    virtual OSStatus registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID hotKeyID,
                                         EventHotKeyRef *outRef) = 0;
    virtual OSStatus unregisterEventHotKey(EventHotKeyRef ref) = 0;
    // Leaves *outID untouched on failure.
    virtual OSStatus getEventHotKeyID(EventRef event, EventHotKeyID *outID) = 0;
};

} // namespace hotkey
