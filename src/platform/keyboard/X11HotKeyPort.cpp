#include "platform/keyboard/X11HotKeyPort.h"

#include "platform/keyboard/HotKeyDelivery.h"
#include "platform/keyboard/KeyPositions.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The keyboard extension's header names a field "explicit", so it is renamed for this one include.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace keyboard {

namespace {

constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;
// Event kinds of the keyboard extension (byte 1 of its events).
constexpr std::uint8_t kXkbNewKeyboardNotify = 0;
constexpr std::uint8_t kXkbMapNotify = 1;

constexpr std::uint16_t kCombinationMask = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

std::uint16_t xModifiers(std::uint32_t mask)
{
    std::uint16_t mods = 0;
    if (mask & hotkey::cmdKey)
        mods |= XCB_MOD_MASK_4;
    if (mask & hotkey::shiftKey)
        mods |= XCB_MOD_MASK_SHIFT;
    if (mask & hotkey::optionKey)
        mods |= XCB_MOD_MASK_1;
    if (mask & hotkey::controlKey)
        mods |= XCB_MOD_MASK_CONTROL;
    return mods;
}

void reportUnavailableOnce()
{
    static bool reported = false;
    if (reported)
        return;
    reported = true;
    std::fputs("Orvalune: Globale Tastenkürzel sind nicht verfügbar (keine X11-Verbindung).\n", stdout);
    std::fflush(stdout);
}

} // namespace

struct X11HotKeyPort::Private {
    struct Grab {
        xcb_keycode_t keycode = 0;
        std::uint16_t modifiers = 0;
        hotkey::EventHotKeyID hotKeyID;
        // The modifier variants currently grabbed on every root; empty when a re-grab after a
        // keyboard mapping change was refused.
        std::vector<std::uint16_t> heldVariants;
    };

    xcb_connection_t *connection = nullptr;
    std::vector<xcb_window_t> roots;
    std::uint8_t xkbFirstEvent = 0;
    std::uint16_t numLockMask = 0;
    std::map<std::uintptr_t, Grab> grabs;
    std::uintptr_t nextRef = 1;
    hotkey::EventHandler handler;
    HotKeyDelivery delivery;
    // Keys of grabbed combinations that went down and have not been released.
    std::set<xcb_keycode_t> keysDown;
    // With detectable auto-repeat the server sends a held key's repeats as presses alone, and
    // one release when the key comes up. Servers that refuse it send every repeat as a release
    // and a press with the same time, which two quick presses can have as well.
    bool detectableAutoRepeat = false;
    std::map<xcb_keycode_t, xcb_timestamp_t> lastRelease; // only without it
    bool regrabPending = false;
    // Queued deliveries die with the port.
    QObject context;

    bool isRoot(xcb_window_t window) const
    {
        for (xcb_window_t root : roots) {
            if (root == window)
                return true;
        }
        return false;
    }

    void enableDetectableAutoRepeat()
    {
        xcb_xkb_use_extension_reply_t *use = xcb_xkb_use_extension_reply(
            connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
        const bool supported = use && use->supported;
        std::free(use);
        if (!supported)
            return;
        constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        xcb_xkb_per_client_flags_reply_t *flags = xcb_xkb_per_client_flags_reply(
            connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr);
        detectableAutoRepeat = flags && (flags->value & flag);
        std::free(flags);
    }

    void readNumLockMask()
    {
        numLockMask = 0;
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(connection);
        if (!symbols)
            return;
        xcb_keycode_t *numLockCodes = xcb_key_symbols_get_keycode(symbols, kNumLockKeysym);
        xcb_key_symbols_free(symbols);
        if (!numLockCodes)
            return;
        xcb_get_modifier_mapping_reply_t *reply =
            xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
        if (reply) {
            const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply);
            const int perModifier = reply->keycodes_per_modifier;
            for (int modifier = 0; modifier < 8; ++modifier) {
                for (int i = 0; i < perModifier; ++i) {
                    const xcb_keycode_t code = codes[modifier * perModifier + i];
                    for (const xcb_keycode_t *n = numLockCodes; code && *n != XCB_NO_SYMBOL; ++n) {
                        if (*n == code)
                            numLockMask |= std::uint16_t(1u << modifier);
                    }
                }
            }
            std::free(reply);
        }
        std::free(numLockCodes);
        // A Num Lock sharing a combination's modifier cannot be told apart from it.
        numLockMask &= std::uint16_t(~kCombinationMask);
    }

    std::vector<std::uint16_t> variants(std::uint16_t modifiers) const
    {
        std::vector<std::uint16_t> all;
        for (std::uint16_t extra : {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK), numLockMask,
                                    std::uint16_t(XCB_MOD_MASK_LOCK | numLockMask)}) {
            const std::uint16_t variant = modifiers | extra;
            if (std::find(all.begin(), all.end(), variant) == all.end())
                all.push_back(variant);
        }
        return all;
    }

    void ungrab(xcb_keycode_t keycode, const std::vector<std::uint16_t> &held)
    {
        for (xcb_window_t root : roots) {
            for (std::uint16_t variant : held)
                xcb_ungrab_key(connection, keycode, root, variant);
        }
    }

    // Each grab is checked on its own: another client holding any variant refuses the whole
    // combination, and what was grabbed is released again. The requests go out together, so
    // checking them costs one round trip.
    hotkey::OSStatus grab(Grab &g)
    {
        const std::vector<std::uint16_t> wanted = variants(g.modifiers);
        struct Request {
            xcb_window_t root;
            std::uint16_t variant;
            xcb_void_cookie_t cookie;
        };
        std::vector<Request> requests;
        for (xcb_window_t root : roots) {
            for (std::uint16_t variant : wanted) {
                requests.push_back({root, variant,
                                    xcb_grab_key_checked(connection, 0, root, variant, g.keycode, XCB_GRAB_MODE_ASYNC,
                                                         XCB_GRAB_MODE_ASYNC)});
            }
        }
        hotkey::OSStatus status = hotkey::noErr;
        for (const Request &r : requests) {
            if (xcb_generic_error_t *error = xcb_request_check(connection, r.cookie)) {
                if (status == hotkey::noErr)
                    status =
                        error->error_code == XCB_ACCESS ? hotkey::eventHotKeyExistsErr : hotkey::eventHotKeyInvalidErr;
                std::free(error);
            }
        }
        if (status != hotkey::noErr) {
            // Ungrabbing a variant that another client holds leaves that client's grab alone.
            for (const Request &r : requests)
                xcb_ungrab_key(connection, g.keycode, r.root, r.variant);
            xcb_flush(connection);
            return status;
        }
        g.heldVariants = wanted;
        return hotkey::noErr;
    }

    void regrabAll()
    {
        regrabPending = false;
        // Grabs name key positions, which a new keymap leaves where they are; only a Num Lock
        // that moved to another modifier changes what must be held. Releasing the grabs for
        // nothing would drop a press that arrives meanwhile, and a keymap notification comes
        // with every switch between keyboards, synthetic ones included.
        const std::uint16_t before = numLockMask;
        readNumLockMask();
        if (numLockMask == before)
            return;
        for (auto &[ref, g] : grabs)
            ungrab(g.keycode, g.heldVariants);
        for (auto &[ref, g] : grabs) {
            g.heldVariants.clear();
            grab(g);
        }
        xcb_flush(connection);
    }

    void scheduleRegrab()
    {
        if (regrabPending)
            return;
        regrabPending = true;
        QMetaObject::invokeMethod(
            &context, [this] { regrabAll(); }, Qt::QueuedConnection);
    }

    void deliver(hotkey::EventHotKeyID hotKeyID) { delivery.deliver(handler, hotKeyID); }

    const Grab *activeGrabFor(xcb_keycode_t keycode, std::uint16_t state) const
    {
        const std::uint16_t modifiers = state & kCombinationMask;
        for (const auto &[ref, g] : grabs) {
            if (g.keycode == keycode && g.modifiers == modifiers && !g.heldVariants.empty())
                return &g;
        }
        return nullptr;
    }

    bool ownsKeycode(xcb_keycode_t keycode) const
    {
        for (const auto &[ref, g] : grabs) {
            if (g.keycode == keycode)
                return true;
        }
        return false;
    }
};

X11HotKeyPort::X11HotKeyPort() : d(std::make_unique<Private>())
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    d->connection = x11->connection();
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(d->connection)); it.rem;
         xcb_screen_next(&it))
        d->roots.push_back(it.data->root);

    // Keyboard-extension clients such as Qt may get the extension's mapping notifications
    // instead of the core one. An extension request without the extension would close the
    // connection.
    if (const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(d->connection, &xcb_xkb_id);
        xkb && xkb->present) {
        d->xkbFirstEvent = xkb->first_event;
        d->enableDetectableAutoRepeat();
    }
    d->readNumLockMask();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11HotKeyPort::~X11HotKeyPort()
{
    if (d->connection && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        for (const auto &[ref, g] : d->grabs)
            d->ungrab(g.keycode, g.heldVariants);
        xcb_flush(d->connection);
    }
}

bool X11HotKeyPort::isAvailable() const
{
    return d->connection != nullptr;
}

hotkey::HotKeyBinding X11HotKeyPort::binding() const
{
    return d->connection ? hotkey::HotKeyBinding::grabbed : hotkey::HotKeyBinding::unavailable;
}

hotkey::OSStatus X11HotKeyPort::installEventHandler(hotkey::EventHandler handler)
{
    d->handler = std::move(handler);
    return hotkey::noErr;
}

hotkey::OSStatus X11HotKeyPort::registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                    hotkey::EventHotKeyID hotKeyID, hotkey::EventHotKeyRef *outRef)
{
    if (!outRef)
        return hotkey::paramErr;
    *outRef = nullptr;
    if (!d->connection) {
        reportUnavailableOnce();
        return hotkey::eventInternalErr;
    }
    const std::optional<std::uint8_t> keycode = xKeycodeForVirtualKeyCode(keyCode);
    const xcb_setup_t *setup = xcb_get_setup(d->connection);
    if (!keycode || *keycode < setup->min_keycode || *keycode > setup->max_keycode)
        return hotkey::eventHotKeyInvalidErr;

    Private::Grab g;
    g.keycode = *keycode;
    g.modifiers = xModifiers(modifiers);
    g.hotKeyID = hotKeyID;
    // A second grab of the same combination by this client would silently replace the first.
    for (const auto &[ref, existing] : d->grabs) {
        if (existing.keycode == g.keycode && existing.modifiers == g.modifiers)
            return hotkey::eventHotKeyExistsErr;
    }
    if (const hotkey::OSStatus status = d->grab(g); status != hotkey::noErr)
        return status;
    const std::uintptr_t ref = d->nextRef++;
    d->grabs.emplace(ref, std::move(g));
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the reference is a handle number, never dereferenced
    *outRef = reinterpret_cast<hotkey::EventHotKeyRef>(ref);
    return hotkey::noErr;
}

hotkey::OSStatus X11HotKeyPort::unregisterEventHotKey(hotkey::EventHotKeyRef ref)
{
    const auto found = d->grabs.find(reinterpret_cast<std::uintptr_t>(ref));
    if (found == d->grabs.end())
        return hotkey::eventHotKeyInvalidErr;
    d->ungrab(found->second.keycode, found->second.heldVariants);
    xcb_flush(d->connection);
    d->grabs.erase(found);
    return hotkey::noErr;
}

hotkey::OSStatus X11HotKeyPort::getEventHotKeyID(hotkey::EventRef event, hotkey::EventHotKeyID *outID)
{
    return d->delivery.hotKeyID(event, outID);
}

bool X11HotKeyPort::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (!d->connection || eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & 0x7f;

    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event);
        if (!d->isRoot(key->event))
            return false;
        if (type == XCB_KEY_RELEASE) {
            d->keysDown.erase(key->detail);
            if (!d->detectableAutoRepeat)
                d->lastRelease[key->detail] = key->time;
            return d->ownsKeycode(key->detail);
        }
        const Private::Grab *g = d->activeGrabFor(key->detail, key->state);
        if (!g)
            return false;
        // Held keys repeat; a hot key fires once per press.
        const auto released = d->lastRelease.find(key->detail);
        const bool repeat = !d->keysDown.insert(key->detail).second
            || (released != d->lastRelease.end() && released->second == key->time);
        if (repeat)
            return true;
        const hotkey::EventHotKeyID hotKeyID = g->hotKeyID;
        QMetaObject::invokeMethod(
            &d->context, [this, hotKeyID] { d->deliver(hotKeyID); }, Qt::QueuedConnection);
        return true;
    }
    if (type == XCB_MAPPING_NOTIFY) {
        const auto *mapping = reinterpret_cast<const xcb_mapping_notify_event_t *>(event);
        if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER)
            d->scheduleRegrab();
        return false;
    }
    if (d->xkbFirstEvent && type == d->xkbFirstEvent) {
        const std::uint8_t xkbType = reinterpret_cast<const std::uint8_t *>(event)[1];
        if (xkbType == kXkbNewKeyboardNotify || xkbType == kXkbMapNotify)
            d->scheduleRegrab();
    }
    return false;
}

} // namespace keyboard
