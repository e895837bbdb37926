#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace keyboard {

// A stored combination as the global-shortcuts portal takes a preferred trigger: the modifiers
// CTRL, ALT, SHIFT and LOGO (in this order), then the key's keysym name, joined by "+", e.g.
// "CTRL+ALT+k" or "SHIFT+LOGO+Up". A key that types a character is named by `character`, what
// it typed when the combination was recorded, where that has a keysym name: the desktop looks
// keysyms up on the user's layout, on which the key's position may type something else.
// Otherwise, and for every key named for what it does, the key's name on the reference layout.
// None for a key the portal cannot name.
std::optional<QString> portalTrigger(std::uint32_t keyCode, std::uint32_t modifiers, const QString &character = {});

} // namespace keyboard
