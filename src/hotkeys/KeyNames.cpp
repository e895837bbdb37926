#include "hotkeys/KeyNames.h"

#include <QByteArray>

namespace {

struct NamedKey {
    std::uint16_t keyCode;
    const char16_t *name;
};

// Keys whose characters are missing, not printable or not telling.
constexpr NamedKey kFixedNames[] = {
    {36, u"\u21A9"},  {76, u"\u21A9"},  {48, u"\u21E5"},  {49, u"Space"},   {53, u"\u238B"},
    {123, u"\u2190"}, {124, u"\u2192"}, {125, u"\u2193"}, {126, u"\u2191"},
};

// Used only when the event brought no printable characters: the key's legend on the
// reference (ANSI) layout, and the usual symbols of the editing keys.
constexpr NamedKey kPositionNames[] = {
    {0, u"A"},        {1, u"S"},        {2, u"D"},        {3, u"F"},        {4, u"H"},        {5, u"G"},
    {6, u"Z"},        {7, u"X"},        {8, u"C"},        {9, u"V"},        {11, u"B"},       {12, u"Q"},
    {13, u"W"},       {14, u"E"},       {15, u"R"},       {16, u"Y"},       {17, u"T"},       {18, u"1"},
    {19, u"2"},       {20, u"3"},       {21, u"4"},       {22, u"6"},       {23, u"5"},       {24, u"="},
    {25, u"9"},       {26, u"7"},       {27, u"-"},       {28, u"8"},       {29, u"0"},       {30, u"]"},
    {31, u"O"},       {32, u"U"},       {33, u"["},       {34, u"I"},       {35, u"P"},       {37, u"L"},
    {38, u"J"},       {39, u"'"},       {40, u"K"},       {41, u";"},       {42, u"\\"},      {43, u","},
    {44, u"/"},       {45, u"N"},       {46, u"M"},       {47, u"."},       {50, u"`"},       {51, u"\u232B"},
    {117, u"\u2326"}, {115, u"\u2196"}, {119, u"\u2198"}, {116, u"\u21DE"}, {121, u"\u21DF"}, {122, u"F1"},
    {120, u"F2"},     {99, u"F3"},      {118, u"F4"},     {96, u"F5"},      {97, u"F6"},      {98, u"F7"},
    {100, u"F8"},     {101, u"F9"},     {109, u"F10"},    {103, u"F11"},    {111, u"F12"},    {105, u"F13"},
    {107, u"F14"},    {113, u"F15"},    {106, u"F16"},    {64, u"F17"},     {79, u"F18"},     {80, u"F19"},
    {90, u"F20"},
};

template <std::size_t N>
std::optional<QString> lookUp(const NamedKey (&table)[N], std::uint16_t keyCode)
{
    for (const NamedKey &entry : table) {
        if (entry.keyCode == keyCode)
            return QString::fromUtf16(entry.name);
    }
    return std::nullopt;
}

bool isPrintable(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        // isPrint() is false for controls, private-use function-key codes and unassigned points.
        if (!c.isPrint() || c.isSpace())
            return false;
    }
    return true;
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
    QString text;
    if (mods & ModifierFlag::control)
        text += QChar(0x2303);
    if (mods & ModifierFlag::option)
        text += QChar(0x2325);
    if (mods & ModifierFlag::shift)
        text += QChar(0x21E7);
    if (mods & ModifierFlag::command)
        text += QChar(0x2318);
    return text + keyName(keyCode, chars);
}

QString keyName(std::uint16_t keyCode, const std::optional<QString> &chars)
{
    if (auto fixed = lookUp(kFixedNames, keyCode))
        return *fixed;
    if (chars && isPrintable(*chars)) {
        const QString upper = chars->toUpper();
        // Keep characters whose upper case is longer (ß would read "SS").
        return upper.size() == chars->size() ? upper : *chars;
    }
    if (auto byPosition = lookUp(kPositionNames, keyCode))
        return *byPosition;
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
