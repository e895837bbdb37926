/*
 * Raises a window and asks for the keyboard focus, with extra steps on X11. There bringForward
 * opens a second connection, gets a current timestamp from serverTime and lets managerActivates
 * choose the way: a request to the window manager, or stacking and focus set directly.
 */
#include "platform/instance/WindowActivation.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace startup {

namespace {

// XCB replies are allocated with malloc, so the default deleter of unique_ptr would not fit.
struct Free {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The server's time of now: the timestamp of a property change on a window of our own. Asked on a
// connection of its own, because the toolkit's connection hands every event to the toolkit.
xcb_timestamp_t serverTime(xcb_connection_t *connection, xcb_window_t root)
{
    const xcb_window_t probe = xcb_generate_id(connection);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The event mask is set as the window is created, so the property change that follows is
    // reported to this connection.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // Appending zero bytes leaves the value as it is but still causes a PropertyNotify event with
    // the server's time.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, probe, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
    // Stays the result if the connection breaks, since xcb_wait_for_event then returns null and
    // ends the loop.
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    while (auto *event = xcb_wait_for_event(connection)) {
        // The top bit marks events sent by another client; masking it off leaves the plain type,
        // so 0x9c and 0x1c both count as 28.
        const bool found = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
        if (found)
            time = reinterpret_cast<xcb_property_notify_event_t *>(event)->time;
        std::free(event);
        if (found)
            break;
    }
    xcb_destroy_window(connection, probe);
    xcb_flush(connection);
    return time;
}

// Looks for _NET_ACTIVE_WINDOW in the list of features that a window manager publishes on the root
// window.
bool managerActivates(xcb_connection_t *connection, xcb_window_t root)
{
    const xcb_atom_t supported = internAtom(connection, "_NET_SUPPORTED");
    const xcb_atom_t active = internAtom(connection, "_NET_ACTIVE_WINDOW");
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
    // A property that is not set comes back with format 0, so a session without such a manager
    // ends here.
    if (!reply || reply->format != 32)
        return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 40 bytes make 10 atoms.
    const int count = xcb_get_property_value_length(reply.get()) / int(sizeof(xcb_atom_t));
    for (int i = 0; i < count; ++i) {
        if (atoms[i] == active)
            return true;
    }
    return false;
}

} // namespace

void bringForward(QWindow *window)
{
    if (!window)
        return;
    window->raise();
    window->requestActivate();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;

    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even on failure, and that object has to be released
    // as well.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // Window ids hold for the whole server, so this connection can name a window created on the
    // toolkit's.
    const auto target = xcb_window_t(window->winId());
    const xcb_timestamp_t now = serverTime(connection, screen->root);
    if (managerActivates(connection, screen->root)) {
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = target;
        event.type = internAtom(connection, "_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 1; // a request of the application itself
        // Window managers compare this time with the user's last action and may refuse the focus
        // to a request that looks old.
        event.data.data32[1] = now;
        xcb_send_event(connection, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    } else {
        const std::uint32_t top = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection, target, XCB_CONFIG_WINDOW_STACK_MODE, &top);
        // The server ignores a focus request whose time lies before the last focus change, hence
        // the fresh timestamp here too.
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, target, now);
    }
    // A round trip, so that the server has carried out the requests before the connection closes.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

} // namespace startup
