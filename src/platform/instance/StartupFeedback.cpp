/*
 * Ends the launcher's busy state by sending a "remove" message to the X root window, cut into
 * small client messages. The id is read from the environment early and handed to complete once the
 * application object exists, because the X connection comes from that object.
 */
#include "platform/instance/StartupFeedback.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace startup {

QByteArray takeStartupId()
{
    return qgetenv("DESKTOP_STARTUP_ID");
}

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    // The 0 lets the server create an atom it does not know yet. A failed request leaves no reply
    // and gives XCB_ATOM_NONE.
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The value goes inside double quotes; the protocol escapes quotes and backslashes.
QByteArray quoted(const QByteArray &value)
{
    QByteArray out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

} // namespace

void complete(const QByteArray &startupId)
{
    if (startupId.isEmpty())
        return;
    // On a platform other than X11 nativeInterface gives null, and the function ends without
    // sending anything.
    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    if (!screen)
        return;

    // The messages need a window of the sender's as their source.
    const xcb_window_t window = xcb_generate_id(connection);
    // The window is never mapped, so nothing appears on the screen.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, -100, -100, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t begin = internAtom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = internAtom(connection, "_NET_STARTUP_INFO");

    // The text, with its terminating zero, in pieces of 20 bytes.
    QByteArray message = "remove: ID=" + quoted(startupId);
    // The zero counts towards the size: a 20-character id without escapes makes 11 + 22 + 1 = 34
    // bytes, sent as pieces of 20 and 14. The rest of the last piece stays zero from the event's
    // initialisation.
    message.append('\0');
    for (qsizetype offset = 0; offset < message.size(); offset += 20) {
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = window;
        // The first piece has a type of its own, which marks where a message starts; the shared
        // window id ties the pieces together.
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, message.constData() + offset,
                    std::size_t(std::min<qsizetype>(20, message.size() - offset)));
        xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char *>(&event));
    }
    xcb_destroy_window(connection, window);
    xcb_flush(connection);
}

} // namespace startup
