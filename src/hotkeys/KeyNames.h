#pragma once

#include "ports/HotKeyPort.h"

#include <QString>

#include <cstdint>
#include <optional>

// Modifier flags as key events report them (the device-independent bits of the original
// platform's layout), and the modifier masks that hot-key registration takes.
using ModifierFlags = std::uint64_t;

namespace ModifierFlag {
inline constexpr ModifierFlags capsLock = 0x10000;
inline constexpr ModifierFlags shift = 0x20000;
inline constexpr ModifierFlags control = 0x40000;
inline constexpr ModifierFlags option = 0x80000;
inline constexpr ModifierFlags command = 0x100000;
inline constexpr ModifierFlags deviceIndependentMask = 0xFFFF0000;
} // namespace ModifierFlag

namespace ModifierMask {
inline constexpr std::uint32_t cmdKey = hotkey::cmdKey;
inline constexpr std::uint32_t shiftKey = hotkey::shiftKey;
inline constexpr std::uint32_t optionKey = hotkey::optionKey;
inline constexpr std::uint32_t controlKey = hotkey::controlKey;
} // namespace ModifierMask

std::uint32_t modifierMask(ModifierFlags flags);

// The combination as Linux desktops write it in German: "Strg+", "Alt+", "Umschalt+", "Super+"
// (those that are set, always in this order) followed by the key's name, e.g. "Strg+Alt+K".
QString hotKeyDisplay(ModifierFlags mods, std::uint16_t keyCode, const std::optional<QString> &chars);

// The same text for a stored combination (key code and modifier mask). The codes decide the
// modifiers and every named key; only a key that types a character takes that character from
// `recorded`, the text written when it was captured (in this form or the earlier glyph form
// "⌃⌥K"), since the codes know the key's position but not the layout it was pressed with.
QString hotKeyText(std::uint32_t keyCode, std::uint32_t modifiers, const QString &recorded = {});

// The character the key typed when the combination was recorded, read from `recorded` as
// hotKeyText reads it; none when the text does not tell.
std::optional<QString> recordedCharacter(std::uint32_t modifiers, const QString &recorded);

// Named keys first; then the character the key types without modifiers (letters upper case);
// without a usable character the key's legend on the reference keyboard, else "Taste <n>".
QString keyName(std::uint32_t keyCode, const std::optional<QString> &chars);

// The first (up to) four UTF-8 bytes, the first in the most significant position.
std::uint32_t fourCharCode(const QString &text);
