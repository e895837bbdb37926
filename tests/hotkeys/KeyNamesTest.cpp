#include "hotkeys/KeyNames.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr ModifierFlags kShift = ModifierFlag::shift;
constexpr ModifierFlags kControl = ModifierFlag::control;
constexpr ModifierFlags kOption = ModifierFlag::option;
constexpr ModifierFlags kCommand = ModifierFlag::command;
constexpr ModifierFlags kCapsLock = ModifierFlag::capsLock;
// Function key and numeric pad bits, which neither result may show.
constexpr ModifierFlags kFunction = 0x800000;
constexpr ModifierFlags kNumericPad = 0x200000;

struct Case {
    ModifierFlags flags;
    std::uint16_t keyCode;
    std::optional<QString> chars;
    std::uint32_t mask;
    QString display;
};

TEST(KeyNames, ModifierMaskAndDisplay)
{
    const Case cases[] = {
        {kControl | kOption, 49, QStringLiteral(" "), 0x1800, QStringLiteral("⌃⌥Space")},
        {kShift | kCommand, 126, QString(QChar(0xF700)), 0x0300, QStringLiteral("⇧⌘↑")},
        {kShift, 0, QStringLiteral("a"), 0x0200, QStringLiteral("⇧A")},
        {kCommand | kShift | kOption | kControl, 1, QStringLiteral("s"), 0x1B00, QStringLiteral("⌃⌥⇧⌘S")},
        {kCapsLock | kCommand, 2, QStringLiteral("d"), 0x0100, QStringLiteral("⌘D")},
        {kFunction | kNumericPad | kControl, 123, std::nullopt, 0x1000, QStringLiteral("⌃←")},
        {0, 0, QStringLiteral("q"), 0, QStringLiteral("Q")},
        // Fixed names win over the characters; Return and keypad Enter read the same.
        {kCommand, 36, QStringLiteral("\r"), 0x0100, QStringLiteral("⌘↩")},
        {kCommand, 76, QStringLiteral("\x03"), 0x0100, QStringLiteral("⌘↩")},
        {kOption, 48, QStringLiteral("\t"), 0x0800, QStringLiteral("⌥⇥")},
        {kOption, 53, QStringLiteral("\x1b"), 0x0800, QStringLiteral("⌥⎋")},
        {kControl, 124, std::nullopt, 0x1000, QStringLiteral("⌃→")},
        {kControl, 125, std::nullopt, 0x1000, QStringLiteral("⌃↓")},
        // The characters of the active layout name the key, not its position.
        {kControl, 6, QStringLiteral("y"), 0x1000, QStringLiteral("⌃Y")},
        {kControl, 41, QStringLiteral("ö"), 0x1000, QStringLiteral("⌃Ö")},
        {kControl, 27, QStringLiteral("ß"), 0x1000, QStringLiteral("⌃ß")},
        {kControl, 18, QStringLiteral("1"), 0x1000, QStringLiteral("⌃1")},
        // No usable characters: a name from the key's position.
        {kControl, 0, std::nullopt, 0x1000, QStringLiteral("⌃A")},
        {kControl, 122, QString(QChar(0xF704)), 0x1000, QStringLiteral("⌃F1")},
        {kControl, 111, QString(), 0x1000, QStringLiteral("⌃F12")},
        {kControl, 51, QStringLiteral("\b"), 0x1000, QStringLiteral("⌃⌫")},
        {kControl, 117, QStringLiteral("\x7f"), 0x1000, QStringLiteral("⌃⌦")},
        {kControl, 200, std::nullopt, 0x1000, QStringLiteral("⌃Taste 200")},
        {kControl, 65535, QStringLiteral(" "), 0x1000, QStringLiteral("⌃Taste 65535")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display.toStdString());
        EXPECT_EQ(modifierMask(c.flags), c.mask);
        EXPECT_EQ(hotKeyDisplay(c.flags, c.keyCode, c.chars), c.display);
    }
}

TEST(KeyNames, FourCharCode)
{
    const std::pair<QString, std::uint32_t> cases[] = {
        {QStringLiteral("ORVL"), 0x4F52564Cu},
        {QStringLiteral("ORVLX"), 0x4F52564Cu},
        {QStringLiteral("OR"), 0x4F52u},
        {QString(), 0u},
        // "ab" then the first two of the three bytes of "€" (E2 82 AC).
        {QStringLiteral("ab€"), 0x6162E282u},
        {QStringLiteral("\u00FF\u00FF"), 0xC3BFC3BFu},
    };
    for (const auto &[text, code] : cases)
        EXPECT_EQ(fourCharCode(text), code) << text.toStdString();
}

} // namespace
