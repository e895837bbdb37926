/*
 * Tests the X11 hot-key port and the center on top of it against a real X server, named by
 * DISPLAY, with xdotool pressing the keys. A second client on its own connection plays the other
 * programs: it takes the focus, so that presses have to reach the port through its grabs, and it
 * holds or probes grabs to show what the port has taken or released. Actions count their runs
 * while the Qt event loop spins. X delivers key events in order, so a later sentinel press shows
 * that earlier ones were dealt with before a count is compared. Keyboard settings and mappings
 * belong to the whole server, not to one client.
 */
#include "platform/keyboard/X11HotKeyPort.h"
#include "hotkeys/HotKeyCenter.h"
#include "platform/keyboard/KeyPositions.h"

#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr std::uint32_t kSpace = 49;
constexpr std::uint32_t kUp = 126;
constexpr std::uint32_t kControlOption = 0x1800;
constexpr std::uint32_t kCommandShift = 0x0300;
// The X counterpart of kControlOption, 0x04 | 0x08 = 0x0C, used when the other client grabs
// directly.
constexpr std::uint16_t kXControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr std::uint16_t kXLock = XCB_MOD_MASK_LOCK;
// The lock states that can be probed with fixed masks. Num Lock has none, its modifier depends on
// the server's mapping; see numLockMaskOf.
constexpr std::uint16_t kLockVariants[] = {0, kXLock};
// The Num Lock key's position: evdev KEY_NUMLOCK + 8.
constexpr xcb_keycode_t kNumLockKeycode = 77;

// Blocks until xdotool has exited. The assertion leaves only this helper: the calling test is
// marked as failed but runs on.
void xdotool(const QStringList &args)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0) << args.join(' ').toStdString();
}

void key(const char *combination)
{
    xdotool({QStringLiteral("key"), QLatin1String(combination)});
}

// Another program on the same display, with its own connection.
class OtherClient {
public:
    OtherClient()
    {
        m_c = xcb_connect(std::getenv("DISPLAY"), nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    // Closing the connection also ends the grabs this client still holds, which the tests use to
    // free combinations by scope.
    ~OtherClient() { xcb_disconnect(m_c); }

    bool ok() const { return !xcb_connection_has_error(m_c); }

    // Maps a window and gives it the keyboard focus, as an application in front would have.
    bool takeFocus()
    {
        const xcb_window_t window = xcb_generate_id(m_c);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_EVENT_MASK, &events);
        xcb_map_window(m_c, window);
        // A reply comes only after the server has handled every earlier request of this
        // connection, so the discarded query flushes and synchronizes. The other methods use it
        // the same way.
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        // Setting the focus returns no result of its own, so the focus is read back; a refused
        // request shows as a different window here.
        xcb_get_input_focus_reply_t *focus = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
        const bool focused = focus && focus->focus == window;
        free(focus);
        return focused;
    }

    // False when the server reports an error, as it does if another client holds exactly this key
    // and modifier state. The key code must have a position, since the keycode is dereferenced
    // without a check.
    bool grab(std::uint32_t virtualKeyCode, std::uint16_t modifiers)
    {
        const auto keycode = keyboard::xKeycodeForVirtualKeyCode(virtualKeyCode);
        xcb_generic_error_t *error = xcb_request_check(
            m_c, xcb_grab_key_checked(m_c, 0, m_root, modifiers, *keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        free(error);
        return !error;
    }

    void ungrab(std::uint32_t virtualKeyCode, std::uint16_t modifiers)
    {
        xcb_ungrab_key(m_c, *keyboard::xKeycodeForVirtualKeyCode(virtualKeyCode), m_root, modifiers);
        // Requests of different connections have no fixed order between them, so wait until the
        // server has released the grab before anyone else tries for it.
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }

    void setAutoRepeat(bool on)
    {
        const std::uint32_t mode = on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
        // Applies to the whole server, and therefore also to the keys that xdotool presses from
        // its own connection.
        xcb_change_keyboard_control(m_c, XCB_KB_AUTO_REPEAT_MODE, &mode);
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }

    // Presses of a key that reached this client's window since the last call.
    int pressesReceived(xcb_keycode_t keycode)
    {
        // Reading the reply also brings in the events the server sent before it, so the poll below
        // finds them without waiting.
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        int presses = 0;
        // Empties the queue, other events included, so the next call counts from here.
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_c)) {
            // The top bit only marks events sent by a client and is masked off before the type is
            // compared.
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS
                && reinterpret_cast<xcb_key_press_event_t *>(event)->detail == keycode)
                ++presses;
            free(event);
        }
        return presses;
    }

    xcb_connection_t *connection() const { return m_c; }

private:
    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
};

// Finds the modifier bits that Num Lock sets. The map is eight rows of keycodes_per_modifier
// entries, one row per modifier: a hit in row 4 gives 1 << 4 = 0x10. The result is 0 when no
// modifier has the key.
std::uint16_t numLockMaskOf(xcb_connection_t *c)
{
    xcb_get_modifier_mapping_reply_t *map = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    std::uint16_t mask = 0;
    for (int m = 0; m < 8; ++m)
        for (int i = 0; i < map->keycodes_per_modifier; ++i)
            if (xcb_get_modifier_mapping_keycodes(map)[m * map->keycodes_per_modifier + i] == kNumLockKeycode)
                mask |= std::uint16_t(1u << m);
    free(map);
    return mask;
}

class X11HotKeys : public testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here keeps the test body from running.
        ASSERT_TRUE(port.isAvailable());
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(other.takeFocus());
    }

    // Presses and waits, within a bound, until the counter moves.
    static bool pressUntil(const char *combination, const int &counter, int expected, int timeoutMs = 3000)
    {
        key(combination);
        // Waiting runs the event loop, in which the actions are called. The second comparison
        // makes a counter that has gone past the expected value a failure too.
        return QTest::qWaitFor([&] { return counter >= expected; }, timeoutMs) && counter == expected;
    }

    keyboard::X11HotKeyPort port;
    // Declared after the port it points to, so it is destroyed before it.
    HotKeyCenter center{&port};
    OtherClient other;
};

TEST_F(X11HotKeys, PressesRunTheirActionsWhileAnotherWindowHasTheFocus)
{
    int spaceRuns = 0;
    int upRuns = 0;
    center.registerHotKey(kSpace, kControlOption, [&] { ++spaceRuns; });
    center.registerHotKey(kUp, kCommandShift, [&] { ++upRuns; });

    EXPECT_TRUE(pressUntil("ctrl+alt+space", spaceRuns, 1));
    EXPECT_TRUE(pressUntil("super+shift+Up", upRuns, 1));
    EXPECT_EQ(spaceRuns, 1);

    // Lock keys change the reported state, not the combination.
    key("Num_Lock");
    EXPECT_TRUE(pressUntil("ctrl+alt+space", spaceRuns, 2));
    EXPECT_TRUE(pressUntil("super+shift+Up", upRuns, 2));
    // From here both locks are toggled, and after the next Num Lock press Caps Lock alone. Each
    // lock is pressed twice in all, which leaves the keyboard as it was.
    key("Caps_Lock");
    EXPECT_TRUE(pressUntil("ctrl+alt+space", spaceRuns, 3));
    key("Num_Lock");
    EXPECT_TRUE(pressUntil("super+shift+Up", upRuns, 3));
    key("Caps_Lock");

    // Other modifiers make another combination.
    key("ctrl+space");
    key("ctrl+alt+shift+space");
    // Three runs so far and this one make 4; a run from either press above would make it 5.
    EXPECT_TRUE(pressUntil("ctrl+alt+space", spaceRuns, 4));
}

TEST_F(X11HotKeys, HeldKeyFiresOnceAndQuickPressesEachFire)
{
    int runs = 0;
    int sentinel = 0;
    center.registerHotKey(kSpace, kControlOption, [&] { ++runs; });
    center.registerHotKey(kUp, kCommandShift, [&] { ++sentinel; });

    // Held for longer than the server's auto-repeat delay.
    other.setAutoRepeat(true);
    const QStringList hold = {QStringLiteral("keydown"), QStringLiteral("space"), QStringLiteral("sleep"),
                              QStringLiteral("1.2"),     QStringLiteral("keyup"), QStringLiteral("space")};
    // The server repeats a held key at all: here in the window with the focus, without a grab.
    const xcb_keycode_t spaceKeycode = *keyboard::xKeycodeForVirtualKeyCode(kSpace);
    // Drops what is already queued, so that the count after the hold covers the hold alone.
    other.pressesReceived(spaceKeycode);
    xdotool(hold);
    EXPECT_GT(other.pressesReceived(spaceKeycode), 2);

    xdotool(QStringList{QStringLiteral("keydown"), QStringLiteral("ctrl+alt")} + hold
            + QStringList{QStringLiteral("keyup"), QStringLiteral("ctrl+alt")});
    // The sentinel comes after every repeat of the held key, so a second run would have been
    // counted by now.
    EXPECT_TRUE(pressUntil("super+shift+Up", sentinel, 1));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(pressUntil("ctrl+alt+space", runs, 2));

    // Presses in quick succession, within the same millisecond as the release before them.
    constexpr int kQuick = 20;
    // An auto-repeat also arrives as a release and a press with the same time, so timestamps alone
    // cannot tell a held key from these presses.
    QStringList quick = {QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("0")};
    for (int i = 0; i < kQuick; ++i)
        quick << QStringLiteral("ctrl+alt+space");
    xdotool(quick);
    EXPECT_TRUE(pressUntil("super+shift+Up", sentinel, 2));
    EXPECT_EQ(runs, 2 + kQuick);
    // Here the modifiers stay down and only the space key is pressed twice: 2 + 20 runs become 4 +
    // 20.
    xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl+alt"), QStringLiteral("key"), QStringLiteral("--delay"),
             QStringLiteral("0"), QStringLiteral("space"), QStringLiteral("space"), QStringLiteral("keyup"),
             QStringLiteral("ctrl+alt")});
    EXPECT_TRUE(pressUntil("super+shift+Up", sentinel, 3));
    EXPECT_EQ(runs, 4 + kQuick);
}

TEST_F(X11HotKeys, CombinationHeldElsewhereIsRefused)
{
    // Held without locks, or only in a lock variant that would be grabbed last.
    const std::uint16_t held[] = {kXControlAlt,
                                  std::uint16_t(kXControlAlt | kXLock | numLockMaskOf(other.connection()))};
    for (std::uint16_t variant : held) {
        SCOPED_TRACE(variant);
        OtherClient holder;
        ASSERT_TRUE(holder.grab(kSpace, variant));

        hotkey::EventHotKeyRef ref = nullptr;
        EXPECT_EQ(port.registerEventHotKey(kSpace, kControlOption, {0x4F52564C, 1}, &ref),
                  hotkey::eventHotKeyExistsErr);
        EXPECT_EQ(ref, nullptr);

        // Nothing of the refused registration stays grabbed.
        OtherClient third;
        for (std::uint16_t lock : kLockVariants) {
            // The holder still has its own variant, so that one cannot be probed. In the first
            // round 0x0C is skipped and 0x0E tried; in the second, with Num Lock mapped, both are
            // tried.
            if (std::uint16_t(kXControlAlt | lock) != variant) {
                EXPECT_TRUE(third.grab(kSpace, std::uint16_t(kXControlAlt | lock)));
            }
        }
    }

    // Through the center: the refused combination runs nothing, the next one works.
    OtherClient holder;
    ASSERT_TRUE(holder.grab(kSpace, kXControlAlt));
    int refusedRuns = 0;
    int acceptedRuns = 0;
    center.registerHotKey(kSpace, kControlOption, [&] { ++refusedRuns; });
    center.registerHotKey(kUp, kCommandShift, [&] { ++acceptedRuns; });
    key("ctrl+alt+space");
    EXPECT_TRUE(pressUntil("super+shift+Up", acceptedRuns, 1));
    EXPECT_EQ(refusedRuns, 0);
}

// X reports a grab conflict only between different clients; this is the case of one port being
// asked twice.
TEST_F(X11HotKeys, SameCombinationTwiceOnlyTheFirstHoldsIt)
{
    int first = 0;
    int second = 0;
    center.registerHotKey(kSpace, kControlOption, [&] { ++first; });
    center.registerHotKey(kSpace, kControlOption, [&] { ++second; });
    EXPECT_TRUE(pressUntil("ctrl+alt+space", first, 1));
    EXPECT_EQ(second, 0);
}

TEST_F(X11HotKeys, UnregisterAllReleasesTheCombinations)
{
    int spaceRuns = 0;
    center.registerHotKey(kSpace, kControlOption, [&] { ++spaceRuns; });
    EXPECT_TRUE(pressUntil("ctrl+alt+space", spaceRuns, 1));

    center.unregisterAll();
    // Free again for other programs, in every lock variant.
    OtherClient holder;
    for (std::uint16_t lock : kLockVariants)
        EXPECT_TRUE(holder.grab(kSpace, std::uint16_t(kXControlAlt | lock)));
    // The holder lives until the end of the test, and its grabs would otherwise intercept the
    // press below.
    holder.ungrab(kSpace, kXControlAlt);
    holder.ungrab(kSpace, kXControlAlt | kXLock);

    // Presses arrive in order: once the later key's action ran, the earlier press was seen.
    int sentinel = 0;
    center.registerHotKey(kUp, kCommandShift, [&] { ++sentinel; });
    key("ctrl+alt+space");
    EXPECT_TRUE(pressUntil("super+shift+Up", sentinel, 1));
    EXPECT_EQ(spaceRuns, 1);
}

TEST_F(X11HotKeys, KeysWithoutPositionOrForeignBitsAreHandled)
{
    hotkey::EventHotKeyRef ref = nullptr;
    EXPECT_EQ(port.registerEventHotKey(52, kControlOption, {0, 1}, &ref), hotkey::eventHotKeyInvalidErr);
    EXPECT_EQ(port.registerEventHotKey(4294967295u, kControlOption, {0, 2}, &ref), hotkey::eventHotKeyInvalidErr);
    EXPECT_EQ(ref, nullptr);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle number that was never handed out
    EXPECT_EQ(port.unregisterEventHotKey(reinterpret_cast<hotkey::EventHotKeyRef>(std::uintptr_t(999))),
              hotkey::eventHotKeyInvalidErr);

    // Bits other than the four modifiers (caps lock 0x0400 here) do not change the combination.
    int runs = 0;
    center.registerHotKey(kSpace, kControlOption | 0x0400, [&] { ++runs; });
    EXPECT_TRUE(pressUntil("ctrl+alt+space", runs, 1));
}

TEST_F(X11HotKeys, KeyboardMappingChangeRegrabs)
{
    int runs = 0;
    center.registerHotKey(kSpace, kControlOption, [&] { ++runs; });

    // Move Num Lock from its modifier to a free one; the old lock variants no longer match.
    xcb_connection_t *c = other.connection();
    xcb_get_modifier_mapping_reply_t *map = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    ASSERT_NE(map, nullptr);
    const std::size_t per = map->keycodes_per_modifier;
    // Copied before the reply is freed, because the keycodes lie inside it.
    std::vector<xcb_keycode_t> original(xcb_get_modifier_mapping_keycodes(map),
                                        xcb_get_modifier_mapping_keycodes(map) + 8 * per);
    free(map);
    const std::uint16_t before = numLockMaskOf(c);
    // The move only means something if Num Lock has a modifier to begin with.
    ASSERT_NE(before, 0);
    int freeModifier = -1;
    // Starts at row 3, since rows 0 to 2 are Shift, Lock and Control, whose meaning is fixed. A
    // row is free when all its entries are 0.
    for (int m = 3; m < 8 && freeModifier < 0; ++m) {
        bool empty = true;
        for (std::size_t i = 0; i < per; ++i)
            empty = empty && original[std::size_t(m) * per + i] == 0;
        if (empty)
            freeModifier = m;
    }
    ASSERT_GE(freeModifier, 0);
    std::vector<xcb_keycode_t> moved = original;
    for (xcb_keycode_t &code : moved)
        if (code == kNumLockKeycode)
            code = 0;
    // First entry of the free row: with 4 keycodes per modifier and row 5 that is index 20.
    moved[std::size_t(freeModifier) * per] = kNumLockKeycode;
    auto set = [&](std::vector<xcb_keycode_t> &codes) {
        xcb_set_modifier_mapping_reply_t *r =
            xcb_set_modifier_mapping_reply(c, xcb_set_modifier_mapping(c, std::uint8_t(per), codes.data()), nullptr);
        // The server can also answer that it is busy or has failed, for instance while affected
        // keys are down; only success counts.
        const bool ok = r && r->status == XCB_MAPPING_STATUS_SUCCESS;
        free(r);
        return ok;
    };
    ASSERT_TRUE(set(moved));
    ASSERT_EQ(numLockMaskOf(c), std::uint16_t(1u << freeModifier));

    key("Num_Lock");
    // The re-grab follows the notification through the event loop; press until it has.
    bool fired = false;
    for (int attempt = 1; attempt <= 10 && !fired; ++attempt)
        fired = pressUntil("ctrl+alt+space", runs, 1, 500) || runs > 0;
    EXPECT_TRUE(fired);
    EXPECT_EQ(runs, 1);
    key("Num_Lock");
    // The mapping would outlast this client, so it is put back, after Num Lock has been toggled
    // off again under the mapping it was toggled on with.
    EXPECT_TRUE(set(original));
}

} // namespace
