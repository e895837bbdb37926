#pragma once

#include <cstdint>
#include <optional>
#include <span>

// Key positions shared by the system's virtual key codes (the reference ANSI keyboard's
// codes, which hot-key records store) and X key codes. X key codes here are the evdev
// positions plus 8, as with the evdev and libinput drivers and XWayland, so the mapping does
// not depend on the keyboard layout. Modifier and lock keys are deliberately absent: they are
// never the key of a combination.
namespace keyboard {

struct KeyPosition {
    std::uint32_t virtualKeyCode;
    std::uint8_t xKeycode;
};

std::span<const KeyPosition> keyPositions();

std::optional<std::uint32_t> virtualKeyCodeForXKeycode(std::uint8_t xKeycode);
std::optional<std::uint8_t> xKeycodeForVirtualKeyCode(std::uint32_t virtualKeyCode);

} // namespace keyboard
