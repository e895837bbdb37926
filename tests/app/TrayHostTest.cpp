// The real program in the two kinds of tray a Linux desktop has: a StatusNotifier host (the
// watcher and a standalone panel on a private session bus) and an XEmbed system tray. Under each,
// the icon shows, a click opens the panel beside it and inside the available area, and the panel
// switches a zone on and quits the program cleanly.

#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

#include "ProgramTestSupport.h"
#include "PulseFixture.h"
#include "XvfbServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

using programtest::device;
using programtest::kAggregate;
using programtest::waitFor;

constexpr int kPanelWidth = 260;
// How far the panel may sit from the point it opens at: the gap it keeps, plus the rest of a bar
// it is pushed off.
constexpr int kNear = 40;

QString rectText(const QRect &r)
{
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// The X server as the test reads it: windows with their owners, pixels, the work area.
class XProbe {
public:
    struct Window {
        xcb_window_t id = 0;
        QRect rect; // in root coordinates
        bool viewable = false;
        bool overrideRedirect = false;
        qint64 pid = 0;
        QByteArray instance; // the first part of WM_CLASS
        int depth = 0;       // 1 for the root's children
    };

    explicit XProbe(const QString &display)
    {
        // The server resets when its last client leaves, as the start-up check just did, and
        // refuses connections meanwhile. Once this one is in, it no longer resets.
        const QDeadlineTimer deadline(5000);
        m_connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        while (xcb_connection_has_error(m_connection) && !deadline.hasExpired()) {
            xcb_disconnect(m_connection);
            QThread::msleep(20);
            m_connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        }
        if (xcb_connection_has_error(m_connection))
            return;
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        m_screen = xcb_setup_roots_iterator(setup).data;
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
            if (it.data->depth == m_screen->root_depth) {
                m_bitsPerPixel = it.data->bits_per_pixel;
                m_scanlinePad = it.data->scanline_pad;
            }
        m_pidAtom = atom("_NET_WM_PID");
        m_workAreaAtom = atom("_NET_WORKAREA");
    }
    ~XProbe() { xcb_disconnect(m_connection); }
    XProbe(const XProbe &) = delete;
    XProbe &operator=(const XProbe &) = delete;

    bool ok() const { return m_screen != nullptr; }
    QRect screen() const { return {0, 0, m_screen->width_in_pixels, m_screen->height_in_pixels}; }

    // Every window, depth first.
    QList<Window> windows()
    {
        QList<Window> all;
        collect(m_screen->root, 1, all);
        return all;
    }

    // A shown top-level window whose WM_CLASS starts with `instance`.
    std::optional<Window> topLevel(const QByteArray &instance)
    {
        for (const Window &w : windows())
            if (w.depth == 1 && w.viewable && w.instance == instance)
                return w;
        return std::nullopt;
    }

    // The program's tray panel: its shown pop-up window of the panel's width.
    std::optional<QRect> panel(qint64 pid)
    {
        for (const Window &w : windows())
            if (w.depth == 1 && w.viewable && w.overrideRedirect && w.pid == pid && w.rect.width() == kPanelWidth)
                return w.rect;
        return std::nullopt;
    }

    // The program's icon window once a system tray has taken it in.
    std::optional<QRect> dockedIcon(qint64 pid)
    {
        for (const Window &w : windows())
            if (w.depth > 1 && w.viewable && w.pid == pid && !w.rect.isEmpty())
                return w.rect;
        return std::nullopt;
    }

    // What the screen shows in `area`, as 0xRRGGBB row by row; empty when it cannot be read.
    std::vector<quint32> pixels(const QRect &area)
    {
        std::vector<quint32> result;
        if (m_bitsPerPixel != 32 && m_bitsPerPixel != 24)
            return result;
        auto *reply = xcb_get_image_reply(m_connection,
                                          xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_screen->root,
                                                        std::int16_t(area.x()), std::int16_t(area.y()),
                                                        std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u),
                                          nullptr);
        if (!reply)
            return result;
        const std::uint8_t *data = xcb_get_image_data(reply);
        const int bytes = m_bitsPerPixel / 8;
        const int stride = ((area.width() * m_bitsPerPixel + m_scanlinePad - 1) / m_scanlinePad) * m_scanlinePad / 8;
        if (xcb_get_image_data_length(reply) >= stride * area.height()) {
            result.reserve(std::size_t(area.width()) * std::size_t(area.height()));
            for (int y = 0; y < area.height(); ++y)
                for (int x = 0; x < area.width(); ++x) {
                    const std::uint8_t *p = data + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x) * bytes;
                    result.push_back(quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0]);
                }
        }
        std::free(reply);
        return result;
    }

    // As a window manager announces the space its bars leave free.
    void setWorkArea(const QRect &area)
    {
        const std::uint32_t values[4] = {std::uint32_t(area.x()), std::uint32_t(area.y()), std::uint32_t(area.width()),
                                         std::uint32_t(area.height())};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_screen->root, m_workAreaAtom, XCB_ATOM_CARDINAL, 32,
                            4, values);
        xcb_flush(m_connection);
    }

    bool selectionOwned(const char *name)
    {
        auto *reply =
            xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, atom(name)), nullptr);
        const bool owned = reply && reply->owner != XCB_NONE;
        std::free(reply);
        return owned;
    }

private:
    xcb_atom_t atom(const char *name)
    {
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        auto *reply = xcb_get_property_reply(m_connection,
                                             xcb_get_property(m_connection, 0, window, name, type, 0, 256), nullptr);
        QByteArray value;
        if (reply && reply->type != XCB_NONE)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    // Windows come and go while they are read: one that is gone is left out.
    void collect(xcb_window_t parent, int depth, QList<Window> &into)
    {
        auto *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr);
        if (!tree)
            return;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) {
            Window w;
            w.id = children[i];
            w.depth = depth;
            auto *attributes =
                xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, w.id), nullptr);
            auto *geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, w.id), nullptr);
            auto *origin = xcb_translate_coordinates_reply(
                m_connection, xcb_translate_coordinates(m_connection, w.id, m_screen->root, 0, 0), nullptr);
            if (attributes && geometry && origin) {
                w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                w.overrideRedirect = attributes->override_redirect;
                w.rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
                const QByteArray pid = property(w.id, m_pidAtom, XCB_ATOM_CARDINAL);
                if (pid.size() == 4) {
                    quint32 value = 0;
                    std::memcpy(&value, pid.constData(), 4);
                    w.pid = value;
                }
                w.instance = property(w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).split('\0').value(0);
                into << w;
            }
            std::free(attributes);
            std::free(geometry);
            std::free(origin);
            collect(w.id, depth + 1, into);
        }
        std::free(tree);
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_screen_t *m_screen = nullptr;
    int m_bitsPerPixel = 0;
    int m_scanlinePad = 32;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    xcb_atom_t m_workAreaAtom = XCB_ATOM_NONE;
};

// The panel's parts as drawn: the rows of its dividers, each a line of one colour across the
// panel that differs from the background. Empty until the panel is painted.
QList<int> dividerRows(XProbe &probe, const QRect &panel)
{
    const std::vector<quint32> image = probe.pixels(panel);
    QList<int> rows;
    if (image.size() != std::size_t(panel.width()) * std::size_t(panel.height()))
        return rows;
    const std::size_t w = std::size_t(panel.width());
    const quint32 background = image[w + 2]; // inside the header's top margin
    for (int y = 1; y < panel.height() - 1; ++y) {
        const quint32 first = image[std::size_t(y) * w + 2];
        if (first == background)
            continue;
        bool line = true;
        for (std::size_t x = 3; x + 2 < w && line; ++x)
            line = image[std::size_t(y) * w + x] == first;
        if (line && (rows.isEmpty() || rows.last() != y - 1))
            rows << y;
    }
    return rows;
}

enum class Host { StatusNotifier, XEmbed };

struct Param {
    Host host;
    SoundServer server;
};

std::string paramText(const Param &param)
{
    return std::string(param.host == Host::StatusNotifier ? "StatusNotifier" : "XEmbed") + "_"
        + soundServerName(param.server);
}
void PrintTo(const Param &param, std::ostream *out)
{
    *out << paramText(param);
}
std::string paramName(const ::testing::TestParamInfo<Param> &info)
{
    return paramText(info.param);
}

// A desktop session reduced to what the tray needs: an X server, a session bus of its own, the
// tray host, and a sound server with two outputs and one zone over both.
struct TrayDesktop {
    explicit TrayDesktop(const Param &param)
        : host(param.host),
          pulse(param.server,
                {device(QStringLiteral("speaker"), QStringLiteral("USB Speaker"), QStringLiteral("usb")),
                 device(QStringLiteral("tv"), QStringLiteral("Living Room TV"), {})})
    {
    }

    ~TrayDesktop()
    {
        for (auto it = helpers.rbegin(); it != helpers.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000)) {
                (*it)->kill();
                (*it)->waitForFinished(5000);
            }
        }
    }

    Host host;
    XvfbServer x;
    PulseFixture pulse;
    QTemporaryDir dir;
    std::unique_ptr<XProbe> probe;
    QString busAddress;
    QRect bar;      // the host's bar
    QRect workArea; // the screen less the bar
    std::vector<std::unique_ptr<QProcess>> helpers;
    QString error;

    QString path(const QString &name) const { return dir.filePath(name); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), x.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("PULSE_SERVER"), pulse.server());
        env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("home/config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        // GTK would start an accessibility bus of its own on ours.
        env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        for (const char *key : {"WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                                "QT_QPA_PLATFORMTHEME", "GTK_MODULES"})
            env.remove(QString::fromLatin1(key));
        return env;
    }

    // A helper process that ends with the test, also when the test dies.
    QProcess *spawn(const QString &program, const QStringList &arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setWorkingDirectory(dir.path());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(path(QFileInfo(program).fileName() + QStringLiteral(".log")));
        const pid_t parent = ::getpid();
        process->setChildProcessModifier([parent] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
        });
        process->start(program, arguments);
        helpers.push_back(std::move(process));
        return helpers.back().get();
    }

    // Runs a tool to its end (bounded); its output, or nullopt when it failed.
    std::optional<QByteArray> run(const QString &program, const QStringList &arguments) const
    {
        QProcess tool;
        tool.setProcessEnvironment(environment());
        tool.start(program, arguments);
        if (!tool.waitForFinished(10000)) {
            tool.kill();
            tool.waitForFinished(5000);
            return std::nullopt;
        }
        if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return std::nullopt;
        return tool.readAllStandardOutput();
    }

    bool xdotool(const QStringList &arguments) const { return run(QStringLiteral("xdotool"), arguments).has_value(); }

    std::optional<QByteArray> dbus(const QString &destination, const QString &path, const QString &method,
                                   const QStringList &arguments = {}) const
    {
        return run(QStringLiteral("dbus-send"),
                   QStringList{QStringLiteral("--bus=") + busAddress, QStringLiteral("--print-reply"),
                               QStringLiteral("--dest=") + destination, path, method}
                       + arguments);
    }

    std::optional<QByteArray> watcherProperty(const QString &name) const
    {
        return dbus(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                    QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                    {QStringLiteral("string:org.kde.StatusNotifierWatcher"), QStringLiteral("string:") + name});
    }

    bool nameOwned(const QString &name) const
    {
        const auto reply =
            dbus(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus.NameHasOwner"), {QStringLiteral("string:") + name});
        return reply && reply->contains("boolean true");
    }

    bool start()
    {
        if (!pulse.ok()) {
            error = pulse.error();
            return false;
        }
        if (!x.start(&error))
            return false;
        probe = std::make_unique<XProbe>(x.display());
        if (!probe->ok()) {
            error = QStringLiteral("cannot read the X server on ") + x.display();
            return false;
        }
        QDir(dir.path()).mkpath(QStringLiteral("home/config/Orvalune"));
        QDir(dir.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speaker")});
        SettingsPreferences preferences(path(QStringLiteral("home/config/Orvalune/Orvalune.conf")));
        if (!preferences.setData(
                QStringLiteral("orvalune.zones.v1"),
                encodeZones({Zone(QStringLiteral("Alle"), {QStringLiteral("speaker"), QStringLiteral("tv")})}))) {
            error = QStringLiteral("cannot save the zone");
            return false;
        }
        return startBus() && (host == Host::StatusNotifier ? startStatusNotifierHost() : startXEmbedHost());
    }

    // A session bus that starts no services of its own: only what the test runs is on it.
    bool startBus()
    {
        const QString socket = path(QStringLiteral("run/bus"));
        busAddress = QStringLiteral("unix:path=") + socket;
        QFile config(path(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>%1</listen><auth>EXTERNAL</auth>\n"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(busAddress)
                .toUtf8());
        config.close();
        spawn(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork")});
        if (!waitFor([&] { return nameOwned(QStringLiteral("org.freedesktop.DBus")); })) {
            error = QStringLiteral("the session bus did not come up");
            return false;
        }
        return true;
    }

    bool startStatusNotifierHost()
    {
        spawn(QStringLiteral("status-notifier-watcher"), {});
        if (!waitFor([&] { return nameOwned(QStringLiteral("org.kde.StatusNotifierWatcher")); })) {
            error = QStringLiteral("the StatusNotifier watcher did not come up");
            return false;
        }
        // A bar along the bottom edge with its icons at the right end.
        spawn(QStringLiteral("gtk-sni-tray-standalone"), {QStringLiteral("--bottom"), QStringLiteral("--end")});
        // Qt takes the StatusNotifier way only once a host is registered.
        const bool up = waitFor([&] {
            const auto registered = watcherProperty(QStringLiteral("IsStatusNotifierHostRegistered"));
            return registered && registered->contains("boolean true")
                && probe->topLevel("gtk-sni-tray-standalone").has_value()
                && probe->topLevel("gtk-sni-tray-standalone")->rect.width() == probe->screen().width();
        });
        if (!up) {
            error = QStringLiteral("the StatusNotifier host did not come up");
            return false;
        }
        bar = probe->topLevel("gtk-sni-tray-standalone")->rect;
        workArea = QRect(0, 0, probe->screen().width(), bar.top());
        probe->setWorkArea(workArea);
        return true;
    }

    bool startXEmbedHost()
    {
        // A bar along the top edge with its icons at the right end.
        spawn(QStringLiteral("trayer"),
              {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
               QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
               QStringLiteral("24")});
        if (!waitFor([&] { return probe->selectionOwned("_NET_SYSTEM_TRAY_S0") && probe->topLevel("panel"); })) {
            error = QStringLiteral("the XEmbed tray did not come up");
            return false;
        }
        bar = probe->topLevel("panel")->rect;
        workArea = QRect(0, bar.bottom() + 1, probe->screen().width(), probe->screen().height() - bar.bottom() - 1);
        probe->setWorkArea(workArea);
        return true;
    }

    std::unique_ptr<QProcess> launch() const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral(ORVALUNE_BINARY), {});
        return process;
    }

    QString defaultSink() const { return pulse.defaultSink(); }
    bool aggregateLeft() const
    {
        if (pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                .contains(kAggregate))
            return true;
        for (const auto &module : pulse.modules())
            if (module.arguments.contains(kAggregate))
                return true;
        return false;
    }

    // The StatusNotifier item the watcher lists for the process, as "service/path".
    std::optional<QString> registeredItem(qint64 pid) const
    {
        const auto items = watcherProperty(QStringLiteral("RegisteredStatusNotifierItems"));
        if (!items)
            return std::nullopt;
        for (const QByteArray &line : items->split('\n')) {
            const qsizetype open = line.indexOf('"');
            if (!line.trimmed().startsWith("string") || open < 0)
                continue;
            const QString entry = QString::fromUtf8(line.mid(open + 1, line.lastIndexOf('"') - open - 1));
            const qsizetype slash = entry.indexOf(QLatin1Char('/'));
            const QString service = slash < 0 ? entry : entry.left(slash);
            const auto owner = dbus(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                    QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                                    {QStringLiteral("string:") + service});
            if (owner && owner->simplified().endsWith(" " + QByteArray::number(pid)))
                return slash < 0 ? entry + QStringLiteral("/StatusNotifierItem") : entry;
        }
        return std::nullopt;
    }

    // A click as the host's item would pass it on: the pointer is there, and the host calls
    // the item's method.
    bool callItem(const QString &item, const QString &method, const QPoint &at) const
    {
        const qsizetype slash = item.indexOf(QLatin1Char('/'));
        return xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())})
            && dbus(item.left(slash), item.mid(slash), QStringLiteral("org.kde.StatusNotifierItem.") + method,
                    {QStringLiteral("int32:%1").arg(at.x()), QStringLiteral("int32:%1").arg(at.y())})
                   .has_value();
    }

    bool click(const QPoint &at, int button = 1) const
    {
        return xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                        QStringLiteral("click"), QString::number(button)});
    }

    // Whether some part of `area` shows more than one colour.
    bool drawn(const QRect &area) const
    {
        const std::vector<quint32> image = probe->pixels(area);
        for (quint32 pixel : image)
            if (pixel != image.front())
                return true;
        return false;
    }
};

class TrayHost : public ::testing::TestWithParam<Param> {};

// The panel opened at `at` lies inside the work area, off the point, right beside it.
void expectBeside(const QRect &panel, const QPoint &at, const QRect &workArea)
{
    SCOPED_TRACE("panel " + rectText(panel).toStdString() + ", opened at " + std::to_string(at.x()) + ","
                 + std::to_string(at.y()) + ", work area " + rectText(workArea).toStdString());
    EXPECT_TRUE(workArea.contains(panel));
    EXPECT_LE(panel.left(), at.x());
    EXPECT_GE(panel.right(), at.x());
    EXPECT_FALSE(panel.contains(at));
    const int distance = panel.top() > at.y() ? panel.top() - at.y() : at.y() - panel.bottom();
    EXPECT_LE(distance, kNear);
}

} // namespace

TEST_P(TrayHost, IconShowsAndItsPanelOpensBesideItSwitchesAZoneAndQuits)
{
    const Host host = GetParam().host;
    QStringList tools{QStringLiteral("xdotool"), QStringLiteral("dbus-daemon"), QStringLiteral("dbus-send")};
    if (host == Host::StatusNotifier)
        tools << QStringLiteral("status-notifier-watcher") << QStringLiteral("gtk-sni-tray-standalone");
    else
        tools << QStringLiteral("trayer");
    for (const QString &tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            GTEST_SKIP() << tool.toStdString() << " is not installed";

    TrayDesktop desktop(GetParam());
    ASSERT_TRUE(desktop.start()) << desktop.error.toStdString();
    auto app = desktop.launch();
    ASSERT_TRUE(app->waitForStarted(5000));
    const qint64 pid = app->processId();
    auto output = [&] { return app->readAll().toStdString(); };

    // The icon shows, and where to click it. The StatusNotifier host draws the item the
    // watcher lists for the program at the right end of its bar; the XEmbed tray takes in the
    // program's own icon window.
    QPoint icon;
    std::optional<QString> item;
    if (host == Host::StatusNotifier) {
        ASSERT_TRUE(waitFor([&] { return (item = desktop.registeredItem(pid)).has_value(); })) << output();
        const QRect cell(desktop.bar.right() - desktop.bar.height() + 1, desktop.bar.top(), desktop.bar.height(),
                         desktop.bar.height());
        ASSERT_TRUE(waitFor([&] { return desktop.drawn(cell); })) << "no icon in the bar";
        icon = cell.center();
    } else {
        std::optional<QRect> docked;
        ASSERT_TRUE(waitFor([&] {
            docked = desktop.probe->dockedIcon(pid);
            return docked && desktop.drawn(*docked);
        })) << output();
        // The tray grows to hold the icon.
        desktop.bar = desktop.probe->topLevel("panel").value_or(XProbe::Window{}).rect;
        EXPECT_TRUE(desktop.bar.contains(*docked)) << rectText(*docked).toStdString();
        icon = docked->center();
    }
    auto panel = [&] { return desktop.probe->panel(pid); };
    auto waitForPanel = [&] {
        std::optional<QRect> shown;
        // Shown and painted: all three dividers drawn.
        const bool ok = waitFor([&] {
            shown = panel();
            return shown && dividerRows(*desktop.probe, *shown).size() >= 3;
        });
        return ok ? shown : std::nullopt;
    };

    // A middle click does nothing and a right click opens the panel: were the middle click to
    // open it, the right click would close it again. On the StatusNotifier host these come as
    // its SecondaryActivate and ContextMenu calls, here at a point in the upper left.
    {
        SCOPED_TRACE("middle, then right click");
        const QPoint at = host == Host::StatusNotifier ? QPoint(40, 60) : icon;
        if (host == Host::StatusNotifier) {
            ASSERT_TRUE(desktop.callItem(*item, QStringLiteral("SecondaryActivate"), at));
            ASSERT_TRUE(desktop.callItem(*item, QStringLiteral("ContextMenu"), at));
        } else {
            ASSERT_TRUE(desktop.click(at, 2));
            ASSERT_TRUE(desktop.click(at, 3));
        }
        const auto shown = waitForPanel();
        ASSERT_TRUE(shown) << output();
        expectBeside(*shown, at, desktop.workArea);
        ASSERT_TRUE(desktop.xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        ASSERT_TRUE(waitFor([&] { return !panel(); })) << "Escape left the panel open";
    }

    // A left click on the icon, as the user makes it.
    const auto shown = [&] {
        SCOPED_TRACE("left click");
        EXPECT_TRUE(desktop.click(icon));
        return waitForPanel();
    }();
    ASSERT_TRUE(shown) << output();
    expectBeside(*shown, icon, desktop.workArea);
    if (host == Host::XEmbed) {
        EXPECT_GT(shown->top(), desktop.bar.bottom()) << "the XEmbed tray tells where the icon is";
    }

    // The zone row, the only row between the header's divider and the next, switches the zone on.
    QList<int> dividers = dividerRows(*desktop.probe, *shown);
    const int commandsBefore = dividers[dividers.size() - 1] - dividers[dividers.size() - 2];
    ASSERT_TRUE(desktop.click({shown->center().x(), shown->top() + (dividers[0] + dividers[1]) / 2}));
    ASSERT_TRUE(waitFor([&] { return desktop.defaultSink() == kAggregate; }))
        << "default: " << desktop.defaultSink().toStdString() << "\n"
        << output();

    // "Deaktivieren" joins the commands; "Orvalune beenden" stays the last of them, just above
    // the footer's divider. The panel grows and stays beside the icon.
    std::optional<QRect> grown;
    ASSERT_TRUE(waitFor([&] {
        grown = panel();
        if (!grown)
            return false;
        dividers = dividerRows(*desktop.probe, *grown);
        return dividers.size() >= 3 && dividers.last() - dividers[dividers.size() - 2] > commandsBefore;
    })) << "no Deaktivieren in the panel";
    expectBeside(*grown, icon, desktop.workArea);
    const int commandsTop = dividers[dividers.size() - 2] + 1;
    const int commandsBottom = dividers.last() - 1;
    const int rowHeight = (commandsBottom - commandsTop + 1 - 2 * 4 - 2 * 2) / 3;
    ASSERT_TRUE(desktop.click({grown->center().x(), grown->top() + commandsBottom - 4 - rowHeight / 2}));

    // Quitting restores the output and removes the multi-output before the program ends.
    ASSERT_TRUE(app->waitForFinished(30000)) << "still running after Orvalune beenden";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << output();
    EXPECT_EQ(app->exitCode(), 0) << output();
    EXPECT_EQ(desktop.defaultSink().toStdString(), "speaker");
    EXPECT_FALSE(desktop.aggregateLeft());
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayHost,
                         ::testing::Values(Param{Host::StatusNotifier, SoundServer::PulseAudio},
                                           Param{Host::StatusNotifier, SoundServer::PipeWire},
                                           Param{Host::XEmbed, SoundServer::PulseAudio},
                                           Param{Host::XEmbed, SoundServer::PipeWire}),
                         paramName);
