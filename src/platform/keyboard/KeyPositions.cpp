/*
 * Translates between the system's virtual key codes and X key codes by searching one constant
 * table in either direction. Both lookups and the view handed out read the same array, so a key
 * added there is known to all three at once. No state is kept between calls.
 */
#include "platform/keyboard/KeyPositions.h"

#include <linux/input-event-codes.h>

namespace keyboard {

namespace {

// KEY_A is evdev code 30 and so becomes X key code 38. The sum has to stay within 255 to fit the
// return type; the highest code used here, KEY_F20 with 190, gives 198.
constexpr std::uint8_t x(int evdevCode)
{
    return std::uint8_t(evdevCode + 8);
}

// No code occurs twice in either column, so the first match is the sole match and the two lookups
// undo each other. The left column does not follow the digits: 22 is the 6 key and 23 the 5 key.
constexpr KeyPosition kPositions[] = {
    {0, x(KEY_A)},
    {1, x(KEY_S)},
    {2, x(KEY_D)},
    {3, x(KEY_F)},
    {4, x(KEY_H)},
    {5, x(KEY_G)},
    {6, x(KEY_Z)},
    {7, x(KEY_X)},
    {8, x(KEY_C)},
    {9, x(KEY_V)},
    {10, x(KEY_102ND)},
    {11, x(KEY_B)},
    {12, x(KEY_Q)},
    {13, x(KEY_W)},
    {14, x(KEY_E)},
    {15, x(KEY_R)},
    {16, x(KEY_Y)},
    {17, x(KEY_T)},
    {18, x(KEY_1)},
    {19, x(KEY_2)},
    {20, x(KEY_3)},
    {21, x(KEY_4)},
    {22, x(KEY_6)},
    {23, x(KEY_5)},
    {24, x(KEY_EQUAL)},
    {25, x(KEY_9)},
    {26, x(KEY_7)},
    {27, x(KEY_MINUS)},
    {28, x(KEY_8)},
    {29, x(KEY_0)},
    {30, x(KEY_RIGHTBRACE)},
    {31, x(KEY_O)},
    {32, x(KEY_U)},
    {33, x(KEY_LEFTBRACE)},
    {34, x(KEY_I)},
    {35, x(KEY_P)},
    {36, x(KEY_ENTER)},
    {37, x(KEY_L)},
    {38, x(KEY_J)},
    {39, x(KEY_APOSTROPHE)},
    {40, x(KEY_K)},
    {41, x(KEY_SEMICOLON)},
    {42, x(KEY_BACKSLASH)},
    {43, x(KEY_COMMA)},
    {44, x(KEY_SLASH)},
    {45, x(KEY_N)},
    {46, x(KEY_M)},
    {47, x(KEY_DOT)},
    {48, x(KEY_TAB)},
    {49, x(KEY_SPACE)},
    {50, x(KEY_GRAVE)},
    {51, x(KEY_BACKSPACE)},
    {53, x(KEY_ESC)},
    // Numeric keypad.
    {65, x(KEY_KPDOT)},
    {67, x(KEY_KPASTERISK)},
    {69, x(KEY_KPPLUS)},
    {75, x(KEY_KPSLASH)},
    {76, x(KEY_KPENTER)},
    {78, x(KEY_KPMINUS)},
    {81, x(KEY_KPEQUAL)},
    {82, x(KEY_KP0)},
    {83, x(KEY_KP1)},
    {84, x(KEY_KP2)},
    {85, x(KEY_KP3)},
    {86, x(KEY_KP4)},
    {87, x(KEY_KP5)},
    {88, x(KEY_KP6)},
    {89, x(KEY_KP7)},
    {91, x(KEY_KP8)},
    {92, x(KEY_KP9)},
    // Function keys.
    {122, x(KEY_F1)},
    {120, x(KEY_F2)},
    {99, x(KEY_F3)},
    {118, x(KEY_F4)},
    {96, x(KEY_F5)},
    {97, x(KEY_F6)},
    {98, x(KEY_F7)},
    {100, x(KEY_F8)},
    {101, x(KEY_F9)},
    {109, x(KEY_F10)},
    {103, x(KEY_F11)},
    {111, x(KEY_F12)},
    {105, x(KEY_F13)},
    {107, x(KEY_F14)},
    {113, x(KEY_F15)},
    {106, x(KEY_F16)},
    {64, x(KEY_F17)},
    {79, x(KEY_F18)},
    {80, x(KEY_F19)},
    {90, x(KEY_F20)},
    // Navigation block.
    {115, x(KEY_HOME)},
    {116, x(KEY_PAGEUP)},
    {117, x(KEY_DELETE)},
    {119, x(KEY_END)},
    {121, x(KEY_PAGEDOWN)},
    {123, x(KEY_LEFT)},
    {124, x(KEY_RIGHT)},
    {125, x(KEY_DOWN)},
    {126, x(KEY_UP)},
};

} // namespace

std::span<const KeyPosition> keyPositions()
{
    // The span points at constant data that lives as long as the program, so callers may keep it.
    return kPositions;
}

std::optional<std::uint32_t> virtualKeyCodeForXKeycode(std::uint8_t xKeycode)
{
    for (const KeyPosition &p : kPositions) {
        if (p.xKeycode == xKeycode)
            return p.virtualKeyCode;
    }
    // Keys left out of the table end here, such as left shift with X key code 50 (42 + 8).
    return std::nullopt;
}

std::optional<std::uint8_t> xKeycodeForVirtualKeyCode(std::uint32_t virtualKeyCode)
{
    for (const KeyPosition &p : kPositions) {
        if (p.virtualKeyCode == virtualKeyCode)
            return p.xKeycode;
    }
    // Absence needs an empty result, because 0 is a real code, that of KEY_A.
    return std::nullopt;
}

} // namespace keyboard
