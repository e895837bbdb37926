#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

// A global key combination as recorded: the virtual key code, the modifier mask ready for
// registration, and the text shown for it. `display` is kept as recorded, never rebuilt.
struct HotKeyCombo {
    quint32 keyCode = 0;
    quint32 modifiers = 0;
    QString display;

    friend bool operator==(const HotKeyCombo &, const HotKeyCombo &) = default;
};

size_t qHash(const HotKeyCombo &combo, size_t seed = 0) noexcept;

Q_DECLARE_METATYPE(HotKeyCombo)
