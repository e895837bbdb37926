#include "platform/instance/DisplayCheck.h"

#include <QByteArrayList>

#include <xcb/xcb.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace startup {

namespace {

bool xDisplayOpens()
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

// A compositor listens on its socket; connecting says no more than that, which is what the
// toolkit needs first.
bool waylandDisplayAccepts()
{
    QByteArray path = qgetenv("WAYLAND_DISPLAY");
    if (!path.startsWith('/'))
        path = qgetenv("XDG_RUNTIME_DIR") + '/' + path;
    sockaddr_un address{};
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

QString displayProblem()
{
    const QString x = qEnvironmentVariable("DISPLAY");
    const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
    // The toolkit tries the listed platforms in turn; without a list it takes Wayland or X11,
    // whichever the session has.
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    const QList<QByteArray> platforms = chosen.isEmpty() ? QList<QByteArray>{"wayland", "xcb"} : chosen.split(';');
    bool triedX = false;
    bool triedWayland = false;
    for (const QByteArray &platform : platforms) {
        if (platform.startsWith("xcb")) {
            if (!x.isEmpty()) {
                if (xDisplayOpens())
                    return {};
                triedX = true;
            }
        } else if (platform.startsWith("wayland")) {
            if (!wayland.isEmpty()) {
                if (waylandDisplayAccepts())
                    return {};
                triedWayland = true;
            }
        } else if (!platform.isEmpty()) {
            return {};
        }
    }
    if (triedX)
        return QStringLiteral("Orvalune braucht eine grafische Sitzung: Die Anzeige „%1“ lässt sich nicht öffnen.")
            .arg(x);
    if (triedWayland)
        return QStringLiteral("Orvalune braucht eine grafische Sitzung: Der Wayland-Compositor „%1“ antwortet nicht.")
            .arg(wayland);
    if (x.isEmpty() && wayland.isEmpty())
        return QStringLiteral(
            "Orvalune braucht eine grafische Sitzung: Weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt.");
    // QT_QPA_PLATFORM names only the display server whose variable is not set.
    return QStringLiteral("Orvalune braucht eine grafische Sitzung: %1 ist nicht gesetzt.")
        .arg(x.isEmpty() ? QStringLiteral("DISPLAY") : QStringLiteral("WAYLAND_DISPLAY"));
}

} // namespace startup
