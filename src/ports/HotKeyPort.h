#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
// The user declined, where the desktop asked.
constexpr OSStatus userCanceledErr = -128;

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

// Who has the last word on what fires a registration.
enum class HotKeyBinding {
    // The combination itself fires as soon as its registration succeeds.
    grabbed,
    // The desktop binds a trigger of its own choosing, perhaps after asking the user, and may
    // change it later: a registration that succeeds is only a request until the desktop answers.
    desktopDecides,
    // Nothing can be registered on this desktop.
    unavailable,
};

// A registration as a desktop that decides lists it to the user. UTF-8 throughout.
struct HotKeyDescription {
    // Stable across runs: the desktop keeps the user's choice under it. Unique among the
    // registrations that are live at the same time.
    std::string identifier;
    // What the hot key does, in the user's words.
    std::string description;
    // The character the key typed when the combination was recorded; empty when unknown.
    std::string character;
};

// What became of a registration after it was made: the trigger the desktop bound, as text to
// show, or a refusal (any status but noErr), after which the reference is dead. Main thread.
using BindingHandler = std::function<void(EventHotKeyRef ref, OSStatus status, const std::string &trigger)>;

class HotKeyPort {
public:
    virtual ~HotKeyPort() = default;

    virtual OSStatus installEventHandler(EventHandler handler) = 0;
    // noErr and a non-null *outRef mean the combination now fires the handler system-wide, or,
    // where the desktop decides, that the desktop has been asked and will answer through the
    // binding handler.
    virtual OSStatus registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID hotKeyID,
                                         EventHotKeyRef *outRef) = 0;
    virtual OSStatus unregisterEventHotKey(EventHotKeyRef ref) = 0;
    // Leaves *outID untouched on failure.
    virtual OSStatus getEventHotKeyID(EventRef event, EventHotKeyID *outID) = 0;

    // For desktops that decide the triggers themselves; a port that grabs needs none of these.
    virtual HotKeyBinding binding() const { return HotKeyBinding::grabbed; }
    // As registerEventHotKey, with what a desktop that decides shows of the registration.
    virtual OSStatus registerDescribedHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID hotKeyID,
                                             const HotKeyDescription &description, EventHotKeyRef *outRef)
    {
        (void)description;
        return registerEventHotKey(keyCode, modifiers, hotKeyID, outRef);
    }
    // Replaces the handler told of later changes; an empty one stops the reports.
    virtual void setBindingHandler(const BindingHandler & /*handler*/) {}
};

} // namespace hotkey
