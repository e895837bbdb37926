/*
 * Checks how key presses are turned into key codes, flags and characters, and who gets a press
 * while a monitor is registered. The first test calls translate() directly on events built by
 * hand. The others send clicks to a real window and look at three places: the handler, the text
 * field and the Ctrl+K shortcut. A handler returns true to swallow a press and false to let it
 * through, and removing the last monitor gives the shortcut back.
 */
#include "platform/keyboard/LocalKeyMonitor.h"

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

using keyboard::LocalKeyMonitor;

namespace {

// Single bits, so they combine with |: control | option is 0xC0000.
constexpr std::uint64_t shift = 0x20000, control = 0x40000, option = 0x80000, command = 0x100000;

// A window with a focused text field and a Ctrl+K shortcut.
struct Window {
    // Must be declared first, since the field and the shortcut are created as its children; it
    // also deletes them.
    QWidget widget;
    QLineEdit *field = new QLineEdit(&widget);
    QAction *shortcut = new QAction(&widget);

    Window()
    {
        auto *layout = new QVBoxLayout(&widget);
        layout->addWidget(field);
        shortcut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
        widget.addAction(shortcut);
        widget.show();
        widget.activateWindow();
        // Key focus and shortcuts depend on an active window, so no key is sent before this.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&widget));
        field->setFocus();
    }

    // Through the window, as the platform delivers it: the window first, then the focus widget.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // windowHandle() is null until the widget has a native window, which show() in the
        // constructor creates.
        QTest::keyClick(widget.windowHandle(), key, modifiers);
    }
};

struct TranslationCase {
    const char *what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    // 0 where the Qt key alone has to decide the key code.
    quint32 scanCode;
    std::uint64_t flags;
    std::uint16_t keyCode;
    std::optional<QString> chars;
};

} // namespace

TEST(LocalKeyMonitor, TranslatesKeyEventsIntoReferenceKeyboardTerms)
{
    // Scan codes here are X key codes, which are the evdev codes plus 8: KEY_Y is 21, so the event
    // carries 29. The same digit 1 expects key code 18 from the main row but 83 with the keypad
    // modifier, which sets no flag of its own. Control turns the text of A into \x01, yet the
    // expected character is a plain "a".
    const TranslationCase cases[] = {
        {"letter with control and alt", Qt::Key_A, Qt::ControlModifier | Qt::AltModifier, QStringLiteral("\x01"), 0,
         control | option, 0, QStringLiteral("a")},
        {"space", Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), 0, 0, 49, QStringLiteral(" ")},
        {"super is command",
         Qt::Key_Up,
         Qt::MetaModifier | Qt::ShiftModifier,
         {},
         0,
         command | shift,
         126,
         std::nullopt},
        {"shifted digit keeps its key", Qt::Key_Exclam, Qt::ShiftModifier, QStringLiteral("!"), 0, shift, 18,
         QStringLiteral("1")},
        {"return", Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), 0, 0, 36, QStringLiteral("\r")},
        {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("\r"), 0, 0, 76, QStringLiteral("\x03")},
        {"keypad digit", Qt::Key_1, Qt::KeypadModifier, QStringLiteral("1"), 0, 0, 83, QStringLiteral("1")},
        {"function key", Qt::Key_F5, Qt::ControlModifier, {}, 0, control, 96, std::nullopt},
        {"letter of another layout", Qt::Key_Odiaeresis, Qt::AltModifier, QStringLiteral("ö"), 0, option,
         keys::unknownKeyCode, QStringLiteral("ö")},
        {"key without a place",
         Qt::Key_LaunchMail,
         Qt::ControlModifier,
         {},
         0,
         control,
         keys::unknownKeyCode,
         std::nullopt},
        // On a German layout the key at the Y position types Z; the position is what counts.
        {"position wins over the key", Qt::Key_Z, Qt::ControlModifier, QStringLiteral("\x1a"), KEY_Y + 8, control, 16,
         QStringLiteral("z")},
        {"scan code outside the table", Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), 250, 0, 49,
         QStringLiteral(" ")},
    };
    LocalKeyMonitor monitor;
    for (const TranslationCase &c : cases) {
        // The two zeros are the native virtual key and native modifiers, which these cases leave
        // unset.
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.scanCode, 0, 0, c.text);
        const keys::KeyDownEvent result = monitor.translate(event);
        EXPECT_EQ(result.modifierFlags, c.flags) << c.what;
        EXPECT_EQ(result.keyCode, c.keyCode) << c.what;
        EXPECT_EQ(result.charactersIgnoringModifiers, c.chars) << c.what;
    }
}

TEST(LocalKeyMonitor, SwallowedKeysReachNoControlAndNoShortcut)
{
    Window window;
    QSignalSpy fired(window.shortcut, &QAction::triggered);
    LocalKeyMonitor monitor;
    std::vector<keys::KeyDownEvent> seen;
    // Returning true swallows the press.
    const auto handle = monitor.addLocalMonitorForKeyDown([&](const keys::KeyDownEvent &event) {
        seen.push_back(event);
        return true;
    });
    ASSERT_TRUE(handle);

    window.press(Qt::Key_A);
    window.press(Qt::Key_K, Qt::ControlModifier);
    window.press(Qt::Key_Control, Qt::ControlModifier); // a modifier alone is no key-down
    EXPECT_EQ(window.field->text(), QString());
    EXPECT_EQ(fired.count(), 0);
    // Three presses but two events, as Control alone is not reported. The size is asserted because
    // the entries are indexed next.
    ASSERT_EQ(seen.size(), 2u);
    // 0 is the real key code of A, not a sign of a missing one.
    EXPECT_EQ(seen[0].keyCode, 0);
    EXPECT_EQ(seen[1].keyCode, 40);
    EXPECT_EQ(seen[1].modifierFlags, control);

    // Once the last monitor is gone the application has its keys back.
    monitor.removeMonitor(*handle);
    // Removing a handle a second time must do no harm.
    monitor.removeMonitor(*handle);
    window.press(Qt::Key_B);
    window.press(Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(window.field->text(), QStringLiteral("b"));
    EXPECT_EQ(fired.count(), 1);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(LocalKeyMonitor, KeysLetThroughReachTheFocusedControlAndAreSeenOnce)
{
    Window window;
    QSignalSpy fired(window.shortcut, &QAction::triggered);
    LocalKeyMonitor monitor;
    int calls = 0;
    const auto handle = monitor.addLocalMonitorForKeyDown([&](const keys::KeyDownEvent &) {
        ++calls;
        return false;
    });
    ASSERT_TRUE(handle);

    window.press(Qt::Key_X);
    window.press(Qt::Key_X);
    // A press passes the window and then the field, but the handler must run once for it.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(window.field->text(), QStringLiteral("xx"));
    // Shortcuts wait while a monitor exists, even for presses it lets through.
    window.press(Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(fired.count(), 0);
    monitor.removeMonitor(*handle);
}

TEST(LocalKeyMonitor, AHandlerMayRemoveItsOwnMonitor)
{
    Window window;
    LocalKeyMonitor monitor;
    // Declared before the registration so that the handler can read it; it is filled in by the
    // time the first key arrives.
    std::optional<keys::MonitorHandle> handle;
    int calls = 0;
    handle = monitor.addLocalMonitorForKeyDown([&](const keys::KeyDownEvent &) {
        ++calls;
        // The monitor goes away while its own handler is running. The true returned afterwards
        // still swallows A, so only B reaches the field.
        monitor.removeMonitor(*handle);
        return true;
    });
    ASSERT_TRUE(handle);

    window.press(Qt::Key_A);
    window.press(Qt::Key_B);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(window.field->text(), QStringLiteral("b"));
}
