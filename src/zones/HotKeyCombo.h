#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

// A global key combination: the virtual key code and the modifier mask ready for registration,
// which are what it is, and `display`, the text written when it was captured.
struct HotKeyCombo {
    quint32 keyCode = 0;
    quint32 modifiers = 0;
    QString display;

    // The text to show, built from the codes in the desktop's form ("Strg+Alt+K"); `display`
    // only contributes the character a letter or symbol key typed on the user's layout.
    QString displayText() const;

    friend bool operator==(const HotKeyCombo &, const HotKeyCombo &) = default;
};

size_t qHash(const HotKeyCombo &combo, size_t seed = 0) noexcept;

Q_DECLARE_METATYPE(HotKeyCombo)
