#include "hotkeys/KeyNames.h"

#include <QByteArray>
#include <QList>

namespace {

struct NamedKey {
    std::uint32_t keyCode;
    const char16_t *name;
};

// Keys named for what they do, whatever their characters: the names German desktops use.
constexpr NamedKey kNamedKeys[] = {
    {36, u"Eingabe"}, {76, u"Eingabe"},   {48, u"Tab"},      {49, u"Leertaste"}, {53, u"Esc"},   {123, u"\u2190"},
    {124, u"\u2192"}, {125, u"\u2193"},   {126, u"\u2191"},  {51, u"Rücktaste"}, {117, u"Entf"}, {115, u"Pos1"},
    {119, u"Ende"},   {116, u"Bild auf"}, {121, u"Bild ab"}, {122, u"F1"},       {120, u"F2"},   {99, u"F3"},
    {118, u"F4"},     {96, u"F5"},        {97, u"F6"},       {98, u"F7"},        {100, u"F8"},   {101, u"F9"},
    {109, u"F10"},    {103, u"F11"},      {111, u"F12"},     {105, u"F13"},      {107, u"F14"},  {113, u"F15"},
    {106, u"F16"},    {64, u"F17"},       {79, u"F18"},      {80, u"F19"},       {90, u"F20"},
};

// Keys that type a character, by their legend on the reference (ANSI) keyboard; used only
// when the character the layout gives them is not known.
constexpr NamedKey kCharacterKeys[] = {
    {0, u"A"},   {1, u"S"},  {2, u"D"},  {3, u"F"},  {4, u"H"},  {5, u"G"},  {6, u"Z"},  {7, u"X"},
    {8, u"C"},   {9, u"V"},  {11, u"B"}, {12, u"Q"}, {13, u"W"}, {14, u"E"}, {15, u"R"}, {16, u"Y"},
    {17, u"T"},  {18, u"1"}, {19, u"2"}, {20, u"3"}, {21, u"4"}, {22, u"6"}, {23, u"5"}, {24, u"="},
    {25, u"9"},  {26, u"7"}, {27, u"-"}, {28, u"8"}, {29, u"0"}, {30, u"]"}, {31, u"O"}, {32, u"U"},
    {33, u"["},  {34, u"I"}, {35, u"P"}, {37, u"L"}, {38, u"J"}, {39, u"'"}, {40, u"K"}, {41, u";"},
    {42, u"\\"}, {43, u","}, {44, u"/"}, {45, u"N"}, {46, u"M"}, {47, u"."}, {50, u"`"},
};

template <std::size_t N>
std::optional<QString> lookUp(const NamedKey (&table)[N], std::uint32_t keyCode)
{
    for (const NamedKey &entry : table) {
        if (entry.keyCode == keyCode)
            return QString::fromUtf16(entry.name);
    }
    return std::nullopt;
}

// What one key types: a printable character, perhaps with a combining mark. Anything longer
// did not come from a single key press.
bool isTypedCharacter(const QString &text)
{
    if (text.isEmpty() || text.size() > 4) // two code points at most, each one or two UTF-16 units
        return false;
    const auto codePoints = text.toUcs4();
    if (codePoints.size() > 2)
        return false;
    // isPrint() is false for controls, private-use function-key codes and unassigned points.
    const char32_t base = codePoints.first();
    if (!QChar::isPrint(base) || QChar::isSpace(base) || QChar::isMark(base))
        return false;
    return codePoints.size() == 1 || QChar::isMark(char32_t(codePoints.last()));
}

QString linuxPrefix(bool control, bool option, bool shift, bool command)
{
    QString text;
    if (control)
        text += QStringLiteral("Strg+");
    if (option)
        text += QStringLiteral("Alt+");
    if (shift)
        text += QStringLiteral("Umschalt+");
    if (command)
        text += QStringLiteral("Super+");
    return text;
}

// How combinations were written before: the modifier glyphs with nothing between them.
QString glyphPrefix(bool control, bool option, bool shift, bool command)
{
    QString text;
    if (control)
        text += QChar(0x2303);
    if (option)
        text += QChar(0x2325);
    if (shift)
        text += QChar(0x21E7);
    if (command)
        text += QChar(0x2318);
    return text;
}

bool isModifierGlyph(const QString &text)
{
    return text.size() == 1 && glyphPrefix(true, true, true, true).contains(text.front());
}

} // namespace

std::uint32_t modifierMask(ModifierFlags flags)
{
    std::uint32_t mask = 0;
    if (flags & ModifierFlag::command)
        mask |= ModifierMask::cmdKey;
    if (flags & ModifierFlag::shift)
        mask |= ModifierMask::shiftKey;
    if (flags & ModifierFlag::option)
        mask |= ModifierMask::optionKey;
    if (flags & ModifierFlag::control)
        mask |= ModifierMask::controlKey;
    return mask;
}

QString hotKeyDisplay(ModifierFlags mods, std::uint16_t keyCode, const std::optional<QString> &chars)
{
    return linuxPrefix(mods & ModifierFlag::control, mods & ModifierFlag::option, mods & ModifierFlag::shift,
                       mods & ModifierFlag::command)
        + keyName(keyCode, chars);
}

std::optional<QString> recordedCharacter(std::uint32_t modifiers, const QString &recorded)
{
    const bool control = modifiers & ModifierMask::controlKey;
    const bool option = modifiers & ModifierMask::optionKey;
    const bool shift = modifiers & ModifierMask::shiftKey;
    const bool command = modifiers & ModifierMask::cmdKey;
    // The recorded text counts only where it starts with exactly these modifiers, and a
    // modifier glyph left over is no key's character.
    for (const QString &recordedPrefix :
         {linuxPrefix(control, option, shift, command), glyphPrefix(control, option, shift, command)}) {
        if (!recorded.startsWith(recordedPrefix))
            continue;
        const QString rest = recorded.sliced(recordedPrefix.size());
        if (isTypedCharacter(rest) && !isModifierGlyph(rest))
            return rest;
    }
    return std::nullopt;
}

QString hotKeyText(std::uint32_t keyCode, std::uint32_t modifiers, const QString &recorded)
{
    return linuxPrefix(modifiers & ModifierMask::controlKey, modifiers & ModifierMask::optionKey,
                       modifiers & ModifierMask::shiftKey, modifiers & ModifierMask::cmdKey)
        + keyName(keyCode, recordedCharacter(modifiers, recorded));
}

QString keyName(std::uint32_t keyCode, const std::optional<QString> &chars)
{
    if (auto named = lookUp(kNamedKeys, keyCode))
        return *named;
    if (chars && isTypedCharacter(*chars)) {
        const QString upper = chars->toUpper();
        // Keep characters whose upper case is longer (ß would read "SS").
        return upper.size() == chars->size() ? upper : *chars;
    }
    if (auto legend = lookUp(kCharacterKeys, keyCode))
        return *legend;
    return QStringLiteral("Taste %1").arg(keyCode);
}

std::uint32_t fourCharCode(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    std::uint32_t code = 0;
    for (qsizetype i = 0; i < utf8.size() && i < 4; ++i)
        code = code * 256u + std::uint8_t(utf8[i]);
    return code;
}
