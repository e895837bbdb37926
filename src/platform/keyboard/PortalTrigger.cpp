/*
 * Turns a stored key code, modifier mask and recorded character into the trigger text a desktop
 * portal takes. The key code is first converted to an evdev code, which is the index into the two
 * key tables, while the recorded character goes through the two character tables. These sources
 * are tried in a fixed order and the first name found wins; the modifier prefixes are then put in
 * front of it. The tables are constant and nothing is kept between calls, so the result depends on
 * the arguments and the key position mapping alone.
 */
#include "platform/keyboard/PortalTrigger.h"

#include "platform/keyboard/KeyPositions.h"
#include "ports/HotKeyPort.h"

#include <QList>

#include <linux/input-event-codes.h>

namespace keyboard {

namespace {

// One row of a table searched by key position. lookUp tells this type from CharacterName by the
// member evdevCode, so renaming that member would send these rows down the wrong branch.
struct KeysymName {
    int evdevCode;
    const char *name;
};

// Keys named for what they do, whatever the layout.
constexpr KeysymName kNamedKeys[] = {
    {KEY_ENTER, "Return"},
    {KEY_TAB, "Tab"},
    {KEY_SPACE, "space"},
    {KEY_BACKSPACE, "BackSpace"},
    {KEY_ESC, "Escape"},
    {KEY_KPDOT, "KP_Decimal"},
    {KEY_KPASTERISK, "KP_Multiply"},
    {KEY_KPPLUS, "KP_Add"},
    {KEY_KPSLASH, "KP_Divide"},
    {KEY_KPENTER, "KP_Enter"},
    {KEY_KPMINUS, "KP_Subtract"},
    {KEY_KPEQUAL, "KP_Equal"},
    {KEY_KP0, "KP_0"},
    {KEY_KP1, "KP_1"},
    {KEY_KP2, "KP_2"},
    {KEY_KP3, "KP_3"},
    {KEY_KP4, "KP_4"},
    {KEY_KP5, "KP_5"},
    {KEY_KP6, "KP_6"},
    {KEY_KP7, "KP_7"},
    {KEY_KP8, "KP_8"},
    {KEY_KP9, "KP_9"},
    {KEY_F1, "F1"},
    {KEY_F2, "F2"},
    {KEY_F3, "F3"},
    {KEY_F4, "F4"},
    {KEY_F5, "F5"},
    {KEY_F6, "F6"},
    {KEY_F7, "F7"},
    {KEY_F8, "F8"},
    {KEY_F9, "F9"},
    {KEY_F10, "F10"},
    {KEY_F11, "F11"},
    {KEY_F12, "F12"},
    {KEY_F13, "F13"},
    {KEY_F14, "F14"},
    {KEY_F15, "F15"},
    {KEY_F16, "F16"},
    {KEY_F17, "F17"},
    {KEY_F18, "F18"},
    {KEY_F19, "F19"},
    {KEY_F20, "F20"},
    {KEY_HOME, "Home"},
    {KEY_PAGEUP, "Prior"},
    {KEY_DELETE, "Delete"},
    {KEY_END, "End"},
    {KEY_PAGEDOWN, "Next"},
    {KEY_LEFT, "Left"},
    {KEY_RIGHT, "Right"},
    {KEY_DOWN, "Down"},
    {KEY_UP, "Up"},
};

// Keys that type a character, by what they type on the reference (US) layout.
constexpr KeysymName kCharacterKeys[] = {
    {KEY_A, "a"},
    {KEY_B, "b"},
    {KEY_C, "c"},
    {KEY_D, "d"},
    {KEY_E, "e"},
    {KEY_F, "f"},
    {KEY_G, "g"},
    {KEY_H, "h"},
    {KEY_I, "i"},
    {KEY_J, "j"},
    {KEY_K, "k"},
    {KEY_L, "l"},
    {KEY_M, "m"},
    {KEY_N, "n"},
    {KEY_O, "o"},
    {KEY_P, "p"},
    {KEY_Q, "q"},
    {KEY_R, "r"},
    {KEY_S, "s"},
    {KEY_T, "t"},
    {KEY_U, "u"},
    {KEY_V, "v"},
    {KEY_W, "w"},
    {KEY_X, "x"},
    {KEY_Y, "y"},
    {KEY_Z, "z"},
    {KEY_1, "1"},
    {KEY_2, "2"},
    {KEY_3, "3"},
    {KEY_4, "4"},
    {KEY_5, "5"},
    {KEY_6, "6"},
    {KEY_7, "7"},
    {KEY_8, "8"},
    {KEY_9, "9"},
    {KEY_0, "0"},
    {KEY_MINUS, "minus"},
    {KEY_EQUAL, "equal"},
    {KEY_LEFTBRACE, "bracketleft"},
    {KEY_RIGHTBRACE, "bracketright"},
    {KEY_SEMICOLON, "semicolon"},
    {KEY_APOSTROPHE, "apostrophe"},
    {KEY_GRAVE, "grave"},
    {KEY_BACKSLASH, "backslash"},
    {KEY_COMMA, "comma"},
    {KEY_DOT, "period"},
    {KEY_SLASH, "slash"},
    {KEY_102ND, "less"},
};

// One row of a table searched by typed character. The character is a whole code point, so it
// compares directly with the UCS-4 value that characterName extracts.
struct CharacterName {
    char32_t character;
    const char *name;
};

// The keysym names of the printable ASCII characters that are not letters or digits.
constexpr CharacterName kPunctuation[] = {
    {U'!', "exclam"},      {U'"', "quotedbl"},    {U'#', "numbersign"},  {U'$', "dollar"},     {U'%', "percent"},
    {U'&', "ampersand"},   {U'\'', "apostrophe"}, {U'(', "parenleft"},   {U')', "parenright"}, {U'*', "asterisk"},
    {U'+', "plus"},        {U',', "comma"},       {U'-', "minus"},       {U'.', "period"},     {U'/', "slash"},
    {U':', "colon"},       {U';', "semicolon"},   {U'<', "less"},        {U'=', "equal"},      {U'>', "greater"},
    {U'?', "question"},    {U'@', "at"},          {U'[', "bracketleft"}, {U'\\', "backslash"}, {U']', "bracketright"},
    {U'^', "asciicircum"}, {U'_', "underscore"},  {U'`', "grave"},       {U'{', "braceleft"},  {U'|', "bar"},
    {U'}', "braceright"},  {U'~', "asciitilde"},
};

// The lower-case Latin-1 letters, whose keysyms the layouts of Western Europe put on keys of
// their own (ä, ö, ü, ß, é, ç, å, ø, æ, ñ ...).
constexpr CharacterName kLatin1Letters[] = {
    {U'\u00df', "ssharp"},     {U'\u00e0', "agrave"},      {U'\u00e1', "aacute"}, {U'\u00e2', "acircumflex"},
    {U'\u00e3', "atilde"},     {U'\u00e4', "adiaeresis"},  {U'\u00e5', "aring"},  {U'\u00e6', "ae"},
    {U'\u00e7', "ccedilla"},   {U'\u00e8', "egrave"},      {U'\u00e9', "eacute"}, {U'\u00ea', "ecircumflex"},
    {U'\u00eb', "ediaeresis"}, {U'\u00ec', "igrave"},      {U'\u00ed', "iacute"}, {U'\u00ee', "icircumflex"},
    {U'\u00ef', "idiaeresis"}, {U'\u00f0', "eth"},         {U'\u00f1', "ntilde"}, {U'\u00f2', "ograve"},
    {U'\u00f3', "oacute"},     {U'\u00f4', "ocircumflex"}, {U'\u00f5', "otilde"}, {U'\u00f6', "odiaeresis"},
    {U'\u00f8', "oslash"},     {U'\u00f9', "ugrave"},      {U'\u00fa', "uacute"}, {U'\u00fb', "ucircumflex"},
    {U'\u00fc', "udiaeresis"}, {U'\u00fd', "yacute"},      {U'\u00fe', "thorn"},  {U'\u00ff', "ydiaeresis"},
};

// Linear search over either kind of table; the first match wins, so a duplicate row further down
// would have no effect. The array size is deduced, which lets rows be added without touching a
// count. The result points to a string literal and is not to be freed.
template <class Entry, std::size_t N, class Key>
const char *lookUp(const Entry (&table)[N], Key key)
{
    for (const Entry &entry : table) {
        // Decided at compile time for each row type, since the branch not taken names a member the
        // row does not have.
        if constexpr (requires { entry.evdevCode; }) {
            if (entry.evdevCode == key)
                return entry.name;
        } else {
            if (entry.character == key)
                return entry.name;
        }
    }
    return nullptr;
}

// The keysym name of one typed character; a letter by its lower case, as a key without Shift
// types it.
std::optional<QString> characterName(const QString &character)
{
    // Counting code points rather than UTF-16 units lets a surrogate pair count as one character.
    // Empty text and sequences of several characters end here without a name.
    const QList<uint> codePoints = character.toLower().toUcs4();
    if (codePoints.size() != 1)
        return std::nullopt;
    const char32_t c = codePoints.first();
    // ASCII letters and digits are their own keysym names, so they need no table: "K" was lowered
    // to "k" above and is returned as "k".
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
        return QString(QChar(c));
    if (const char *name = lookUp(kPunctuation, c))
        return QString::fromLatin1(name);
    if (const char *name = lookUp(kLatin1Letters, c))
        return QString::fromLatin1(name);
    // A character outside the tables, such as a Cyrillic letter, is no error: portalTrigger then
    // falls back to the key's reference name.
    return std::nullopt;
}

} // namespace

std::optional<QString> portalTrigger(std::uint32_t keyCode, std::uint32_t modifiers, const QString &character)
{
    const std::optional<std::uint8_t> xKeycode = xKeycodeForVirtualKeyCode(keyCode);
    if (!xKeycode)
        return std::nullopt;
    // X keycodes are evdev codes shifted up by 8: KEY_K is 37 and arrives as 45. The arithmetic is
    // in int, so a keycode below 8 would turn negative and match no row instead of wrapping
    // around.
    const int evdevCode = int(*xKeycode) - 8;
    std::optional<QString> key;
    // The order matters. Keypad 1 recorded with "1" must stay "KP_1", so named keys come before
    // the typed character. The character comes before the reference name: KEY_Y recorded with "z"
    // on a German layout gives "z", but "y" when no character was recorded.
    if (const char *named = lookUp(kNamedKeys, evdevCode))
        key = QString::fromLatin1(named);
    else if (std::optional<QString> typed = characterName(character))
        key = typed;
    else if (const char *legend = lookUp(kCharacterKeys, evdevCode))
        key = QString::fromLatin1(legend);
    if (!key)
        return std::nullopt;

    // Each modifier brings its own trailing "+", so the key name can follow directly, and an empty
    // mask leaves the bare name, such as "F5". Control and Shift with Home give "CTRL+SHIFT+Home".
    // Mask bits other than these four are ignored.
    QString trigger;
    if (modifiers & hotkey::controlKey)
        trigger += QStringLiteral("CTRL+");
    if (modifiers & hotkey::optionKey)
        trigger += QStringLiteral("ALT+");
    if (modifiers & hotkey::shiftKey)
        trigger += QStringLiteral("SHIFT+");
    if (modifiers & hotkey::cmdKey)
        trigger += QStringLiteral("LOGO+");
    return trigger + *key;
}

} // namespace keyboard
