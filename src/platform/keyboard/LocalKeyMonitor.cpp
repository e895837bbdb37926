/*
 * Turns Qt key presses into the port's key-down events and offers them to the registered monitors
 * until one swallows the press. The first monitor installs the application event filter and reads
 * the X keyboard map; removing the last one undoes both. In between, eventFilter claims shortcut
 * overrides and passes presses to dispatch, which skips a press it has already seen, translates it
 * once and runs the handlers in the order of their handles. The key code prefers the physical
 * position and the characters prefer the X map, with the Qt key as the fallback for both.
 */
#include "platform/keyboard/LocalKeyMonitor.h"

#include "platform/keyboard/KeyPositions.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>

#include <xcb/xcb_keysyms.h>

#include <vector>

namespace keyboard {

namespace {

// Separate bits, so flags combine with a bitwise or: shift with command is 0x120000.
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kControl = 0x40000;
constexpr std::uint64_t kOption = 0x80000;
constexpr std::uint64_t kCommand = 0x100000;

// A Qt key's position on the reference keyboard and what that key types unshifted there.
struct QtKeyPosition {
    int key;
    std::uint16_t keyCode;
    char16_t unshifted; // 0: the key types nothing printable
};

// Searched from the top by Qt key. Several Qt keys may share a position: Key_1 and Key_Exclam both
// give key code 18 and the unshifted '1', so holding shift does not change the result.
constexpr QtKeyPosition kQtKeys[] = {
    {Qt::Key_A, 0, u'a'},
    {Qt::Key_S, 1, u's'},
    {Qt::Key_D, 2, u'd'},
    {Qt::Key_F, 3, u'f'},
    {Qt::Key_H, 4, u'h'},
    {Qt::Key_G, 5, u'g'},
    {Qt::Key_Z, 6, u'z'},
    {Qt::Key_X, 7, u'x'},
    {Qt::Key_C, 8, u'c'},
    {Qt::Key_V, 9, u'v'},
    {Qt::Key_B, 11, u'b'},
    {Qt::Key_Q, 12, u'q'},
    {Qt::Key_W, 13, u'w'},
    {Qt::Key_E, 14, u'e'},
    {Qt::Key_R, 15, u'r'},
    {Qt::Key_Y, 16, u'y'},
    {Qt::Key_T, 17, u't'},
    {Qt::Key_O, 31, u'o'},
    {Qt::Key_U, 32, u'u'},
    {Qt::Key_I, 34, u'i'},
    {Qt::Key_P, 35, u'p'},
    {Qt::Key_L, 37, u'l'},
    {Qt::Key_J, 38, u'j'},
    {Qt::Key_K, 40, u'k'},
    {Qt::Key_N, 45, u'n'},
    {Qt::Key_M, 46, u'm'},
    {Qt::Key_1, 18, u'1'},
    {Qt::Key_2, 19, u'2'},
    {Qt::Key_3, 20, u'3'},
    {Qt::Key_4, 21, u'4'},
    {Qt::Key_5, 23, u'5'},
    {Qt::Key_6, 22, u'6'},
    {Qt::Key_7, 26, u'7'},
    {Qt::Key_8, 28, u'8'},
    {Qt::Key_9, 25, u'9'},
    {Qt::Key_0, 29, u'0'},
    {Qt::Key_Equal, 24, u'='},
    {Qt::Key_Minus, 27, u'-'},
    {Qt::Key_BracketRight, 30, u']'},
    {Qt::Key_BracketLeft, 33, u'['},
    {Qt::Key_Apostrophe, 39, u'\''},
    {Qt::Key_Semicolon, 41, u';'},
    {Qt::Key_Backslash, 42, u'\\'},
    {Qt::Key_Comma, 43, u','},
    {Qt::Key_Slash, 44, u'/'},
    {Qt::Key_Period, 47, u'.'},
    {Qt::Key_QuoteLeft, 50, u'`'},
    // With shift held Qt reports the shifted symbol; the key is the same.
    {Qt::Key_Exclam, 18, u'1'},
    {Qt::Key_At, 19, u'2'},
    {Qt::Key_NumberSign, 20, u'3'},
    {Qt::Key_Dollar, 21, u'4'},
    {Qt::Key_Percent, 23, u'5'},
    {Qt::Key_AsciiCircum, 22, u'6'},
    {Qt::Key_Ampersand, 26, u'7'},
    {Qt::Key_Asterisk, 28, u'8'},
    {Qt::Key_ParenLeft, 25, u'9'},
    {Qt::Key_ParenRight, 29, u'0'},
    {Qt::Key_Plus, 24, u'='},
    {Qt::Key_Underscore, 27, u'-'},
    {Qt::Key_BraceRight, 30, u']'},
    {Qt::Key_BraceLeft, 33, u'['},
    {Qt::Key_QuoteDbl, 39, u'\''},
    {Qt::Key_Colon, 41, u';'},
    {Qt::Key_Bar, 42, u'\\'},
    {Qt::Key_Less, 43, u','},
    {Qt::Key_Question, 44, u'/'},
    {Qt::Key_Greater, 47, u'.'},
    {Qt::Key_AsciiTilde, 50, u'`'},
    {Qt::Key_Return, 36, u'\r'},
    {Qt::Key_Enter, 76, u'\x03'},
    {Qt::Key_Tab, 48, u'\t'},
    {Qt::Key_Backtab, 48, u'\t'},
    {Qt::Key_Space, 49, u' '},
    {Qt::Key_Backspace, 51, u'\x7f'},
    {Qt::Key_Escape, 53, u'\x1b'},
    {Qt::Key_Home, 115, 0},
    {Qt::Key_PageUp, 116, 0},
    {Qt::Key_Delete, 117, 0},
    {Qt::Key_End, 119, 0},
    {Qt::Key_PageDown, 121, 0},
    {Qt::Key_Left, 123, 0},
    {Qt::Key_Right, 124, 0},
    {Qt::Key_Down, 125, 0},
    {Qt::Key_Up, 126, 0},
    {Qt::Key_F1, 122, 0},
    {Qt::Key_F2, 120, 0},
    {Qt::Key_F3, 99, 0},
    {Qt::Key_F4, 118, 0},
    {Qt::Key_F5, 96, 0},
    {Qt::Key_F6, 97, 0},
    {Qt::Key_F7, 98, 0},
    {Qt::Key_F8, 100, 0},
    {Qt::Key_F9, 101, 0},
    {Qt::Key_F10, 109, 0},
    {Qt::Key_F11, 103, 0},
    {Qt::Key_F12, 111, 0},
    {Qt::Key_F13, 105, 0},
    {Qt::Key_F14, 107, 0},
    {Qt::Key_F15, 113, 0},
    {Qt::Key_F16, 106, 0},
    {Qt::Key_F17, 64, 0},
    {Qt::Key_F18, 79, 0},
    {Qt::Key_F19, 80, 0},
    {Qt::Key_F20, 90, 0},
};

// Qt uses the same key value for a keypad digit and for the one in the main block, so these need a
// table of their own: Key_1 is 83 here and 18 above. Period and comma share position 65, as the
// decimal key types one or the other depending on the layout.
constexpr QtKeyPosition kQtKeypadKeys[] = {
    {Qt::Key_0, 82, u'0'},        {Qt::Key_1, 83, u'1'},     {Qt::Key_2, 84, u'2'},      {Qt::Key_3, 85, u'3'},
    {Qt::Key_4, 86, u'4'},        {Qt::Key_5, 87, u'5'},     {Qt::Key_6, 88, u'6'},      {Qt::Key_7, 89, u'7'},
    {Qt::Key_8, 91, u'8'},        {Qt::Key_9, 92, u'9'},     {Qt::Key_Period, 65, u'.'}, {Qt::Key_Comma, 65, u','},
    {Qt::Key_Asterisk, 67, u'*'}, {Qt::Key_Plus, 69, u'+'},  {Qt::Key_Slash, 75, u'/'},  {Qt::Key_Enter, 76, u'\x03'},
    {Qt::Key_Minus, 78, u'-'},    {Qt::Key_Equal, 81, u'='},
};

const QtKeyPosition *findQtKey(int key, bool keypad)
{
    if (keypad) {
        for (const QtKeyPosition &entry : kQtKeypadKeys)
            if (entry.key == key)
                return &entry;
    }
    // Keypad presses that the keypad table does not list fall through to here. With Num Lock off a
    // keypad key may arrive as Key_Home, which gives 115.
    for (const QtKeyPosition &entry : kQtKeys)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

// Modifier and lock keys change flags; they are not key-down events of their own.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        return true;
    default:
        return false;
    }
}

// Control stays control and Qt's Meta becomes command. Other Qt modifiers, such as the keypad one,
// are dropped here; translate reads that one for itself.
std::uint64_t modifierFlags(Qt::KeyboardModifiers modifiers)
{
    std::uint64_t flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= kShift;
    if (modifiers & Qt::ControlModifier)
        flags |= kControl;
    if (modifiers & Qt::AltModifier)
        flags |= kOption;
    if (modifiers & Qt::MetaModifier)
        flags |= kCommand;
    return flags;
}

// Printable Latin-1 keysyms are their own code points; 0x01000000 + n is code point n.
std::optional<QString> textOfKeysym(xcb_keysym_t keysym)
{
    // Keysym 0x010020ac becomes U+20AC, the euro sign. The control ranges below 0x20 and from 0x7f
    // to 0x9f are left out, and so are function keysyms such as Return (0xff0d); for these the
    // caller falls back to the Qt key.
    char32_t codePoint = 0;
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        codePoint = keysym;
    else if (keysym >= 0x01000100 && keysym <= 0x0110ffff)
        codePoint = keysym - 0x01000000;
    else
        return std::nullopt;
    return QString::fromUcs4(&codePoint, 1);
}

} // namespace

// The X keyboard map, read while monitors exist, for what a key types without modifiers.
struct LocalKeyMonitor::XSymbols {
    // Stays null when the platform is not X11 or the map could not be allocated; translate checks
    // for that before using it.
    xcb_key_symbols_t *symbols = nullptr;

    XSymbols()
    {
        auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (x11 && x11->connection())
            symbols = xcb_key_symbols_alloc(x11->connection());
    }
    ~XSymbols()
    {
        if (symbols)
            xcb_key_symbols_free(symbols);
    }
    // A copy would free the same symbol table twice.
    XSymbols(const XSymbols &) = delete;
    XSymbols &operator=(const XSymbols &) = delete;
};

// Constructor and destructor are defined below XSymbols because destroying the unique_ptr to it
// needs the complete type.
LocalKeyMonitor::LocalKeyMonitor(QObject *parent) : QObject(parent) {}

LocalKeyMonitor::~LocalKeyMonitor()
{
    // The filter is installed exactly while monitors exist, and the application object may already
    // be gone when this one is destroyed.
    if (!m_monitors.empty() && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

std::optional<keys::MonitorHandle> LocalKeyMonitor::addLocalMonitorForKeyDown(Handler handler)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || !handler)
        return std::nullopt;
    if (m_monitors.empty()) {
        // Read afresh for each recording, so a changed keyboard layout is seen.
        m_symbols = std::make_unique<XSymbols>();
        app->installEventFilter(this);
    }
    // Handles count up and are not reused, so a late removal cannot hit a newer monitor. As the
    // map is ordered by handle, monitors run in the order they were added.
    const keys::MonitorHandle handle = m_nextHandle++;
    m_monitors.emplace(handle, std::move(handler));
    return handle;
}

void LocalKeyMonitor::removeMonitor(keys::MonitorHandle handle)
{
    // An unknown handle changes nothing, and while other monitors remain the filter and the
    // keyboard map must stay.
    if (m_monitors.erase(handle) == 0 || !m_monitors.empty())
        return;
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
    m_symbols.reset();
    // The remembered address belongs to an event that will be gone; a later press could be
    // allocated at the same place.
    m_lastPress = nullptr;
}

keys::KeyDownEvent LocalKeyMonitor::translate(const QKeyEvent &event) const
{
    keys::KeyDownEvent result;
    result.modifierFlags = modifierFlags(event.modifiers());

    const quint32 scanCode = event.nativeScanCode();
    const bool keypad = event.modifiers() & Qt::KeypadModifier;
    const QtKeyPosition *byQtKey = findQtKey(event.key(), keypad);

    // The position wins over the Qt key because the Qt key follows the layout. On a French
    // keyboard the key in the reference Q position reports Key_A; its scan code still gives 12,
    // where the Qt table would give 0.
    std::optional<std::uint32_t> byPosition;
    if (scanCode > 0 && scanCode <= 0xff)
        byPosition = virtualKeyCodeForXKeycode(std::uint8_t(scanCode));
    if (byPosition)
        result.keyCode = std::uint16_t(*byPosition);
    else if (byQtKey)
        result.keyCode = byQtKey->keyCode;
    else
        result.keyCode = keys::unknownKeyCode;

    // Column 0 of the map is the unshifted symbol, so the characters leave shift out as well. X
    // key codes fit in a byte, hence the same range check as above.
    if (m_symbols && m_symbols->symbols && scanCode > 0 && scanCode <= 0xff) {
        const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(m_symbols->symbols, xcb_keycode_t(scanCode), 0);
        if (auto text = textOfKeysym(keysym)) {
            result.charactersIgnoringModifiers = text;
            return result;
        }
    }
    // A key found in the table ends here even when it types nothing printable; the arrow and
    // function keys leave the characters unset.
    if (byQtKey) {
        if (byQtKey->unshifted)
            result.charactersIgnoringModifiers = QString(QChar(byQtKey->unshifted));
        return result;
    }
    // A key of another layout (ö, é, ...): its Qt key is the upper-case character it types.
    const int key = event.key();
    // Qt's values for special keys start at 0x01000000, so the upper bound keeps them out.
    // Key_Odiaeresis is 0xD6 and becomes "ö".
    if (key >= 0x20 && key <= 0xffff && QChar(char16_t(key)).isPrint())
        result.charactersIgnoringModifiers = QString(QChar(char16_t(key)).toLower());
    else if (!event.text().isEmpty() && event.text().front().isPrint())
        result.charactersIgnoringModifiers = event.text();
    return result;
}

bool LocalKeyMonitor::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        if (m_monitors.empty())
            return false;
        // Claiming the override keeps every shortcut from firing; the key press follows.
        event->accept();
        // Returning true ends the delivery of the override itself, so no widget gets to answer it.
        return true;
    case QEvent::KeyPress:
        return dispatch(*static_cast<QKeyEvent *>(event));
    case QEvent::KeyRelease:
        // After a release the next press is a new one, even if its event has the address and
        // timestamp of the last.
        m_lastPress = nullptr;
        return false;
    default:
        return QObject::eventFilter(watched, event);
    }
}

bool LocalKeyMonitor::dispatch(const QKeyEvent &event)
{
    if (m_monitors.empty() || isModifierKey(event.key()))
        return false;
    if (m_lastPress == &event && m_lastTimestamp == event.timestamp())
        return false; // seen on its way to the window; nobody swallowed it then
    // Recorded before the handlers run, so that a handler which starts an event loop does not get
    // the same press again.
    m_lastPress = &event;
    m_lastTimestamp = event.timestamp();

    const keys::KeyDownEvent keyDown = translate(event);
    // Handlers may add or remove monitors, which would upset a walk over the map itself. A monitor
    // added during this press waits for the next one.
    std::vector<keys::MonitorHandle> handles;
    for (const auto &[handle, handler] : m_monitors)
        handles.push_back(handle);
    for (keys::MonitorHandle handle : handles) {
        const auto it = m_monitors.find(handle);
        if (it == m_monitors.end())
            continue; // removed by an earlier handler
        // A copy: the handler may remove its own monitor while it runs.
        const Handler handler = it->second;
        // The first handler to return true swallows the press: later monitors and the focused
        // control do not see it. As the event travels no further, there is nothing left to
        // recognise and the record is cleared.
        if (handler(keyDown)) {
            m_lastPress = nullptr;
            return true;
        }
    }
    return false;
}

} // namespace keyboard
