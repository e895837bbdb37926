/*
 * Checks how a hot key is turned into a modifier mask and a German display text, both when it is
 * captured and when it is read back from stored codes, and how a short text is packed into a
 * 32-bit code. The tests are tables of inputs and expected results. The capture table also feeds
 * each display text back through hotKeyText(), so the captured and the stored form have to agree.
 * A change to the wording or to the fallback order therefore has to fit both paths.
 */
#include "hotkeys/KeyNames.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

constexpr ModifierFlags kShift = ModifierFlag::shift;
constexpr ModifierFlags kControl = ModifierFlag::control;
constexpr ModifierFlags kOption = ModifierFlag::option;
constexpr ModifierFlags kCommand = ModifierFlag::command;
// Caps lock may be set in the captured flags but leaves no trace: together with command it gives
// mask 0x0100 and the text "Super+D".
constexpr ModifierFlags kCapsLock = ModifierFlag::capsLock;
// Function key and numeric pad bits, which neither result may show.
constexpr ModifierFlags kFunction = 0x800000;
constexpr ModifierFlags kNumericPad = 0x200000;

// One captured key press with the results expected for it. flags and mask use different bit
// layouts, which is why modifierMask() has to translate between them.
struct Case {
    ModifierFlags flags;
    std::uint16_t keyCode;
    // nullopt means that the press delivered no characters. A value can still be unusable, such as
    // a control character or more than one character, and then leads to the same fallback.
    std::optional<QString> chars;
    // The bits add up from shift 0x0200, control 0x1000, option 0x0800 and command 0x0100, so all
    // four together give 0x1B00.
    std::uint32_t mask;
    QString display;
};

TEST(KeyNames, ModifierMaskAndDisplay)
{
    // Key 41 shows the fallback order: "ö" gives "Ö", while the control character 0x1f is rejected
    // and the legend ";" is used. Key 200 has no legend and ends as "Taste 200". The emoji takes
    // two UTF-16 units and still counts as one character, so a test for a length of 1 would
    // wrongly reject it.
    const Case cases[] = {
        {kControl | kOption, 49, QStringLiteral(" "), 0x1800, QStringLiteral("Strg+Alt+Leertaste")},
        {kShift | kCommand, 126, QString(QChar(0xF700)), 0x0300, QStringLiteral("Umschalt+Super+↑")},
        {kControl | kOption, 40, QStringLiteral("k"), 0x1800, QStringLiteral("Strg+Alt+K")},
        {kShift, 0, QStringLiteral("a"), 0x0200, QStringLiteral("Umschalt+A")},
        // The order is fixed, whatever the flags' order.
        {kCommand | kShift | kOption | kControl, 1, QStringLiteral("s"), 0x1B00,
         QStringLiteral("Strg+Alt+Umschalt+Super+S")},
        {kCommand | kControl, 1, QStringLiteral("s"), 0x1100, QStringLiteral("Strg+Super+S")},
        {kShift | kOption, 1, QStringLiteral("s"), 0x0A00, QStringLiteral("Alt+Umschalt+S")},
        {kCapsLock | kCommand, 2, QStringLiteral("d"), 0x0100, QStringLiteral("Super+D")},
        {kFunction | kNumericPad | kControl, 123, std::nullopt, 0x1000, QStringLiteral("Strg+←")},
        {0, 0, QStringLiteral("q"), 0, QStringLiteral("Q")},
        // Named keys win over the characters; Return and keypad Enter read the same.
        {kCommand, 36, QStringLiteral("\r"), 0x0100, QStringLiteral("Super+Eingabe")},
        {kCommand, 76, QStringLiteral("\x03"), 0x0100, QStringLiteral("Super+Eingabe")},
        {kOption, 48, QStringLiteral("\t"), 0x0800, QStringLiteral("Alt+Tab")},
        {kOption, 53, QStringLiteral("\x1b"), 0x0800, QStringLiteral("Alt+Esc")},
        {kControl, 124, std::nullopt, 0x1000, QStringLiteral("Strg+→")},
        {kControl, 125, std::nullopt, 0x1000, QStringLiteral("Strg+↓")},
        {kControl, 122, QString(QChar(0xF704)), 0x1000, QStringLiteral("Strg+F1")},
        {kControl, 111, QStringLiteral("x"), 0x1000, QStringLiteral("Strg+F12")},
        {kControl, 51, QStringLiteral("\b"), 0x1000, QStringLiteral("Strg+Rücktaste")},
        {kControl, 117, QStringLiteral("\x7f"), 0x1000, QStringLiteral("Strg+Entf")},
        {kControl, 115, std::nullopt, 0x1000, QStringLiteral("Strg+Pos1")},
        // The characters of the active layout name the key, not its position.
        {kControl, 6, QStringLiteral("y"), 0x1000, QStringLiteral("Strg+Y")},
        {kControl, 41, QStringLiteral("ö"), 0x1000, QStringLiteral("Strg+Ö")},
        {kControl, 27, QStringLiteral("ß"), 0x1000, QStringLiteral("Strg+ß")},
        {kControl, 18, QStringLiteral("1"), 0x1000, QStringLiteral("Strg+1")},
        {kControl, 30, QStringLiteral("+"), 0x1000, QStringLiteral("Strg++")},
        {kControl, 10, QStringLiteral("<"), 0x1000, QStringLiteral("Strg+<")},
        {kControl, 83, QStringLiteral("1"), 0x1000, QStringLiteral("Strg+1")},
        {kControl, 20, QStringLiteral("😀"), 0x1000, QStringLiteral("Strg+😀")},
        // No usable characters: the key's legend by position, else its number.
        {kControl, 0, std::nullopt, 0x1000, QStringLiteral("Strg+A")},
        {kControl, 41, QStringLiteral("\x1f"), 0x1000, QStringLiteral("Strg+;")},
        {kControl, 40, QStringLiteral("abc"), 0x1000, QStringLiteral("Strg+K")},
        {kControl, 200, std::nullopt, 0x1000, QStringLiteral("Strg+Taste 200")},
        {kControl, 65535, QStringLiteral(" "), 0x1000, QStringLiteral("Strg+Taste 65535")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display.toStdString());
        // The mask depends on the flags alone; key code and characters play no part in it.
        EXPECT_EQ(modifierMask(c.flags), c.mask);
        EXPECT_EQ(hotKeyDisplay(c.flags, c.keyCode, c.chars), c.display);
        // What was written when captured reads back the same from the stored codes.
        EXPECT_EQ(hotKeyText(c.keyCode, c.mask, c.display), c.display);
    }
}

// Stored codes outrank the recorded text. The text serves only to recover the character that the
// layout gave the key: code 6 reads "Y" if "⌃Y" was recorded, but "Z" by position if nothing was.
TEST(KeyNames, TextFromStoredCodes)
{
    struct Stored {
        // Stored codes are 32 bits wide, unlike the 16-bit code of a capture, so a value as large
        // as 4294967295 must still print as an unsigned number.
        std::uint32_t keyCode;
        std::uint32_t modifiers;
        QString recorded;
        QString text;
    };
    // A recorded character is used only if the text before it matches the modifiers in the codes
    // and exactly one printable character follows. "⌃⌥Q" with mask 0x1000 fails the first
    // condition, and "⌃⇧" fails the second because a modifier glyph is left over. A letter with a
    // combining accent counts as one character, but an accent alone does not.
    const Stored cases[] = {
        // The earlier glyph form.
        {40, 0x1800, QStringLiteral("⌃⌥K"), QStringLiteral("Strg+Alt+K")},
        {126, 0x0300, QStringLiteral("⇧⌘↑"), QStringLiteral("Umschalt+Super+↑")},
        {49, 0x1800, QStringLiteral("⌃⌥Space"), QStringLiteral("Strg+Alt+Leertaste")},
        {6, 0x1000, QStringLiteral("⌃Y"), QStringLiteral("Strg+Y")},
        {36, 0x0100, QStringLiteral("⌘↩"), QStringLiteral("Super+Eingabe")},
        {51, 0x1000, QStringLiteral("⌃⌫"), QStringLiteral("Strg+Rücktaste")},
        {200, 0x1000, QStringLiteral("⌃Taste 200"), QStringLiteral("Strg+Taste 200")},
        // Nothing recorded: letters and symbols by their position.
        {6, 0x1000, QString(), QStringLiteral("Strg+Z")},
        {41, 0x0900, QString(), QStringLiteral("Alt+Super+;")},
        {76, 0x1000, QString(), QStringLiteral("Strg+Eingabe")},
        {10, 0x1000, QString(), QStringLiteral("Strg+Taste 10")},
        {4294967295u, 0, QString(), QStringLiteral("Taste 4294967295")},
        // Bits beyond the four modifiers show nothing.
        {0, 0xFFFFFFFFu, QString(), QStringLiteral("Strg+Alt+Umschalt+Super+A")},
        {0, 0x00FF, QString(), QStringLiteral("A")},
        // The codes decide the modifiers and named keys; a recorded text that does not fit
        // them gives no character.
        {40, 0x1000, QStringLiteral("⌃⌥Q"), QStringLiteral("Strg+K")},
        {40, 0x1800, QStringLiteral("Strg+Q"), QStringLiteral("Strg+Alt+K")},
        {40, 0x1800, QStringLiteral("Strg+Alt+Leertaste"), QStringLiteral("Strg+Alt+K")},
        {49, 0x1800, QStringLiteral("Strg+Alt+K"), QStringLiteral("Strg+Alt+Leertaste")},
        {40, 0x1800, QStringLiteral("Strg+Alt+") + QString(100000, QChar(u'x')), QStringLiteral("Strg+Alt+K")},
        {40, 0x1800, QStringLiteral("Strg+Alt+\n"), QStringLiteral("Strg+Alt+K")},
        {40, 0x1800, QStringLiteral("Strg+Alt+q"), QStringLiteral("Strg+Alt+Q")},
        {40, 0x1000, QStringLiteral("⌃⇧"), QStringLiteral("Strg+K")},
        {40, 0x1000, QStringLiteral("⌃K\u0301"), QStringLiteral("Strg+K\u0301")},
        {40, 0x1000, QStringLiteral("⌃\u0301"), QStringLiteral("Strg+K")},
    };
    for (const Stored &c : cases) {
        // The recorded text is cut to 40 characters because one case holds more than 100000, which
        // would flood the output of a failure.
        SCOPED_TRACE((c.recorded.left(40) + QStringLiteral(" -> ") + c.text).toStdString());
        EXPECT_EQ(hotKeyText(c.keyCode, c.modifiers, c.recorded), c.text);
    }
}

// The code takes at most the first four UTF-8 bytes, with the first byte highest. Shorter texts
// are not padded on the right: "OR" gives 0x4F52, not 0x4F520000. The limit counts bytes and not
// characters, so it can cut through a character.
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
