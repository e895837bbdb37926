/*
 * Turns keysyms into keycodes and sends them as XTEST events over its own connection; a failed
 * setup leaves the symbol table null, which makes every later send fail.
 */
#include "InjectedKeys.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

InjectedKeys::InjectedKeys(const QString &display)
{
    const QByteArray name = display.toLocal8Bit();
    m_connection = xcb_connect(name.constData(), nullptr);
    if (xcb_connection_has_error(m_connection))
        return;
    const xcb_query_extension_reply_t *xtest = xcb_get_extension_data(m_connection, &xcb_test_id);
    if (!xtest || !xtest->present)
        return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    m_symbols = xcb_key_symbols_alloc(m_connection);
    m_ok = m_symbols != nullptr;
}

InjectedKeys::~InjectedKeys()
{
    if (m_symbols)
        xcb_key_symbols_free(m_symbols);
    // xcb_connect returns an object even on failure, so a failed connection is released here too.
    if (m_connection)
        xcb_disconnect(m_connection);
}

InjectedKeys::Clock::time_point InjectedKeys::press(std::uint32_t keysym)
{
    Clock::time_point sentAt{};
    // send() stands first so that releases still go out after an earlier failure, while m_ok stays
    // false once lost.
    m_ok = send(XCB_KEY_PRESS, keysym, &sentAt) && m_ok;
    return sentAt;
}

void InjectedKeys::release(std::uint32_t keysym)
{
    m_ok = send(XCB_KEY_RELEASE, keysym, nullptr) && m_ok;
}

void InjectedKeys::sync()
{
    // The server answers in order, so this reply follows all earlier requests.
    if (m_connection)
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

bool InjectedKeys::send(std::uint8_t type, std::uint32_t keysym, Clock::time_point *sentAt)
{
    if (!m_symbols)
        return false;
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(m_symbols, keysym);
    const xcb_keycode_t code = codes ? codes[0] : xcb_keycode_t(XCB_NO_SYMBOL);
    std::free(codes);
    if (code == XCB_NO_SYMBOL)
        return false;
    // Read after the lookup, which may wait for the keyboard map the first time.
    if (sentAt)
        *sentAt = Clock::now();
    xcb_test_fake_input(m_connection, type, code, XCB_CURRENT_TIME, m_root, 0, 0, 0);
    return xcb_flush(m_connection) > 0;
}
