#include "platform/keyboard/PortalTrigger.h"

#include "platform/keyboard/KeyPositions.h"
#include "ports/HotKeyPort.h"

#include <gtest/gtest.h>

using keyboard::portalTrigger;

namespace {

constexpr std::uint32_t ctrl = hotkey::controlKey, alt = hotkey::optionKey, shift = hotkey::shiftKey,
                        logo = hotkey::cmdKey;

struct Case {
    std::uint32_t keyCode;
    std::uint32_t modifiers;
    const char *character; // what the key typed when recorded
    const char *trigger;   // nullptr: the portal cannot name it
};

} // namespace

TEST(PortalTrigger, StoredCombinationsInTheShortcutsFormat)
{
    const Case cases[] = {
        // Modifiers in a fixed order, whatever bits are set; letters by their lower case.
        {40, ctrl | alt, "k", "CTRL+ALT+k"},
        {40, logo | shift | alt | ctrl, "k", "CTRL+ALT+SHIFT+LOGO+k"},
        {126, shift | logo, "", "SHIFT+LOGO+Up"},
        {123, ctrl, "", "CTRL+Left"},
        {49, ctrl | alt, "", "CTRL+ALT+space"},
        {36, logo, "", "LOGO+Return"},
        {76, ctrl, "", "CTRL+KP_Enter"},
        {53, alt, "", "ALT+Escape"},
        {48, alt, "", "ALT+Tab"},
        {51, ctrl | alt, "", "CTRL+ALT+BackSpace"},
        {122, ctrl, "", "CTRL+F1"},
        {111, ctrl, "", "CTRL+F12"},
        {116, alt, "", "ALT+Prior"},
        {121, alt, "", "ALT+Next"},
        {83, ctrl, "", "CTRL+KP_1"},
        {67, ctrl, "", "CTRL+KP_Multiply"},
        // Named keys stay named, whatever character was recorded.
        {49, ctrl, " ", "CTRL+space"},
        {83, ctrl, "1", "CTRL+KP_1"},
        // The character typed decides where the layout puts it elsewhere: the key at Y on
        // the reference keyboard types z on a German one, and the desktop looks up z.
        {16, ctrl | alt, "Z", "CTRL+ALT+z"},
        {6, ctrl | alt, "y", "CTRL+ALT+y"},
        {41, ctrl, "ö", "CTRL+odiaeresis"},
        {27, ctrl, "ß", "CTRL+ssharp"},
        {30, ctrl, "+", "CTRL+plus"},
        {42, ctrl, "#", "CTRL+numbersign"},
        {10, ctrl, "<", "CTRL+less"},
        {18, ctrl, "1", "CTRL+1"},
        // Without a character, or one without a keysym name, the reference layout's key.
        {16, ctrl | alt, "", "CTRL+ALT+y"},
        {27, ctrl, "", "CTRL+minus"},
        {47, ctrl, "", "CTRL+period"},
        {50, ctrl, "", "CTRL+grave"},
        {24, ctrl, "´", "CTRL+equal"},
        {40, ctrl, "kk", "CTRL+k"},
        // Keys the portal has no name for.
        {52, ctrl, "", nullptr},
        {200, ctrl, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.keyCode << " modifiers 0x" << std::hex << c.modifiers);
        const std::optional<QString> trigger = portalTrigger(c.keyCode, c.modifiers, QString::fromUtf8(c.character));
        if (!c.trigger) {
            EXPECT_FALSE(trigger.has_value()) << trigger->toStdString();
            continue;
        }
        ASSERT_TRUE(trigger.has_value());
        EXPECT_EQ(trigger->toStdString(), c.trigger);
    }
}

// Every key a combination can be recorded with has a name the portal takes.
TEST(PortalTrigger, EveryKeyPositionHasAName)
{
    for (const keyboard::KeyPosition &position : keyboard::keyPositions())
        EXPECT_TRUE(portalTrigger(position.virtualKeyCode, ctrl).has_value()) << position.virtualKeyCode;
}
