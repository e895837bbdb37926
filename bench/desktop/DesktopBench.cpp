// The real program beside pavucontrol-qt, a generic Qt mixer for the same server, in one run:
// both on the same private sound server and X server (Xvfb), launched in turn (the order
// alternates from one round to the next), with 3, 100 and 300 null sinks shaped like real
// devices. For each program and size:
//   - exec to window mapped: from just before the exec to the X server's MapNotify of a
//     top-level window (not override-redirect) whose _NET_WM_PID is the program's;
//   - resident memory 5 s later: VmRSS of /proc/PID/status and Pss of /proc/PID/smaps_rollup;
//   - CPU over 30 s idle (utime + stime of /proc/PID/stat, every thread, in the first round),
//     and the same from the threads' schedstat, which counts to the ns and counts wake-ups;
//   - bursts: 300 further sinks loaded by a client of the bench as fast as the server takes
//     them, then unloaded all at once. Settled is when, after the server has answered every request, the program's CPU
//     stops falling: the first moment from which three seconds in a row each use no less than
//     the one before (one clock tick and a tenth of slack), the first under half a core. The
//     burst's CPU is what the program used from the burst's start to settled, less its rate in
//     the second just before the burst, in clock ticks and in the scheduler's count of the
//     threads alive at each sample; the target is judged on the scheduler's count, since a
//     burst costs a few ticks;
//   - Orvalune only, in one further launch, the first, with ORVALUNE_STALL_PROBE: how long the
//     main thread was busy before its first event, and the worst main-thread stall after that
//     through the start-up, the bursts and three activations at that size (`orvalune
//     --zone-on`, timed to the multi-output being the server's default sink), and when the
//     worst stall of the start-up ended, counted from the map. pavucontrol-qt has no such probe.
// pavucontrol-qt opens on its output-devices tab, the view that lists what Orvalune lists.
//
// Each launch waits until the sound server answers a new client at once.
//
// Options: --runs N (launches per program and size for start-up and memory, default 3),
// --burst-runs N (of those, how many also run the bursts: the last ones, default 2),
// --idle-seconds S (default 30), --sizes 3,100,300, --server pulseaudio|pipewire|both (default
// pulseaudio), --quick (one launch each, one burst, 10 s idle).
#include "platform/preferences/SettingsPreferences.h"
#include "zones/Zone.h"

#include "PrivateBus.h"
#include "ProgramEnvironment.h"
#include "PulseFixture.h"
#include "XvfbServer.h"

#include <pulse/pulseaudio.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

const QString kAggregate = QStringLiteral("org.orvalune.Orvalune.multioutput");
const QString kZone = QStringLiteral("Bench");
constexpr int kBurstSinks = 300;
constexpr int kMemoryDelayMs = 5000;
constexpr double kStallTargetMs = 16;

std::int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepMs(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

// ---------------------------------------------------------------------------------------------
// Sinks shaped like the devices of a real desktop, in the form the tests' fixture loads them.

struct Shape {
    const char *bus;
    const char *formFactor;
    const char *description;
    const char *profile;
};

const Shape kShapes[] = {
    {"usb", "speaker", "USB Speaker %1", "analog-stereo"},
    {"bluetooth", "headphone", "BT Headphones %1", "a2dp-sink"},
    {"pci", "internal", "Built-in Audio %1 Analog Stereo", "analog-stereo"},
    {"pci", "internal", "HDMI Monitor %1", "hdmi-stereo"},
    {"usb", "headset", "USB Headset %1", "analog-stereo"},
};

QByteArray sinkArguments(const QString &name, int index)
{
    const Shape &s = kShapes[index % int(std::size(kShapes))];
    const QString description = QString::fromLatin1(s.description).arg(index + 1);
    return QStringLiteral("sink_name=%1 norewinds=1 rate=48000 channels=2 sink_properties=\"device.description='%2' "
                          "device.bus=%3 device.form_factor=%4 device.profile.name=%5 "
                          "device.vendor.name='Bench Audio' device.product.name='%2'\"")
        .arg(name, description, QLatin1String(s.bus), QLatin1String(s.formFactor), QLatin1String(s.profile))
        .toUtf8();
}

// A libpulse client of the bench's own: loads and unloads many sinks in one go (every request
// sent before the first reply is awaited), and reads the default sink.
class Loader {
public:
    explicit Loader(const QString &server)
    {
        m_loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(m_loop);
        pa_threaded_mainloop_lock(m_loop);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "desktop-bench");
        const QByteArray address = server.toUtf8();
        pa_context_connect(m_context, address.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_unlock(m_loop);
        const QDeadlineTimer deadline(5000);
        while (state() != PA_CONTEXT_READY && !deadline.hasExpired())
            sleepMs(2);
    }
    ~Loader()
    {
        pa_threaded_mainloop_lock(m_loop);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    bool ok() { return state() == PA_CONTEXT_READY; }

    // Sends every load at once, then waits for all replies. The module indexes, in order.
    // Keeps a window of requests in flight, each answer sending the next, until all are answered:
    // pipewire-pulse fails many of 300 loads sent at once ("Unknown error code"). The module
    // indexes, in order.
    std::vector<std::uint32_t> load(const QString &prefix, int count, int shapeOffset = 0)
    {
        Loading loading;
        loading.context = m_context;
        loading.arguments.reserve(std::size_t(std::max(count, 0)));
        for (int i = 0; i < count; ++i)
            loading.arguments.push_back(sinkArguments(QStringLiteral("%1%2").arg(prefix).arg(i), shapeOffset + i));
        loading.batch.modules.assign(loading.arguments.size(), PA_INVALID_INDEX);
        pa_threaded_mainloop_lock(m_loop);
        for (int i = 0; i < kInFlight; ++i)
            loading.sendNext();
        pa_threaded_mainloop_unlock(m_loop);
        wait(loading.batch, count);
        pa_threaded_mainloop_lock(m_loop);
        std::vector<std::uint32_t> out = loading.batch.modules;
        pa_threaded_mainloop_unlock(m_loop);
        const auto failed = std::count(out.begin(), out.end(), PA_INVALID_INDEX);
        if (failed > 0)
            std::fprintf(stderr, "%d of %d sinks did not load: %s\n", int(failed), count, loading.batch.error);
        return out;
    }

    void unload(const std::vector<std::uint32_t> &modules)
    {
        Batch batch;
        pa_threaded_mainloop_lock(m_loop);
        int expected = 0;
        for (std::uint32_t index : modules) {
            if (index == PA_INVALID_INDEX)
                continue;
            ++expected;
            release(
                batch,
                pa_context_unload_module(
                    m_context, index, [](pa_context *, int, void *ud) { ++static_cast<Batch *>(ud)->done; }, &batch));
        }
        pa_threaded_mainloop_unlock(m_loop);
        wait(batch, expected);
    }

    QString defaultSink()
    {
        struct Answer {
            std::atomic<bool> done{false};
            QString name;
        } answer;
        pa_threaded_mainloop_lock(m_loop);
        pa_operation_unref(pa_context_get_server_info(
            m_context,
            [](pa_context *, const pa_server_info *info, void *ud) {
                auto *a = static_cast<Answer *>(ud);
                if (info && info->default_sink_name)
                    a->name = QString::fromUtf8(info->default_sink_name);
                a->done = true;
            },
            &answer));
        pa_threaded_mainloop_unlock(m_loop);
        const QDeadlineTimer deadline(3000);
        while (!answer.done && !deadline.hasExpired())
            QThread::usleep(200);
        pa_threaded_mainloop_lock(m_loop);
        QString name = answer.name;
        pa_threaded_mainloop_unlock(m_loop);
        return name;
    }

private:
    struct Batch {
        std::atomic<int> done{0};
        std::vector<std::uint32_t> modules;
        const char *error = "";
    };

    static constexpr int kInFlight = 16;

    struct Loading {
        pa_context *context = nullptr;
        std::vector<QByteArray> arguments;
        std::size_t next = 0;
        Batch batch;

        // With the main loop locked.
        void sendNext()
        {
            if (next >= arguments.size())
                return;
            const std::size_t i = next++;
            auto *slot = new std::pair<Loading *, std::size_t>(this, i);
            pa_operation *operation = pa_context_load_module(
                context, "module-null-sink", arguments[i].constData(),
                [](pa_context *c, std::uint32_t index, void *ud) {
                    auto *s = static_cast<std::pair<Loading *, std::size_t> *>(ud);
                    Loading *self = s->first;
                    self->batch.modules[s->second] = index;
                    if (index == PA_INVALID_INDEX)
                        self->batch.error = pa_strerror(pa_context_errno(c));
                    delete s;
                    self->sendNext();
                    ++self->batch.done;
                },
                slot);
            if (operation) {
                pa_operation_unref(operation);
                return;
            }
            delete slot;
            batch.error = pa_strerror(pa_context_errno(context));
            ++batch.done;
            sendNext();
        }
    };

    pa_context_state_t state()
    {
        pa_threaded_mainloop_lock(m_loop);
        const auto s = pa_context_get_state(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        return s;
    }

    // A request the client refused at once (the connection is gone) is counted as answered.
    void release(Batch &batch, pa_operation *operation)
    {
        if (operation) {
            pa_operation_unref(operation);
            return;
        }
        std::fprintf(stderr, "request refused: %s\n", pa_strerror(pa_context_errno(m_context)));
        ++batch.done;
    }

    static void wait(Batch &batch, int expected)
    {
        const QDeadlineTimer deadline(60000);
        while (batch.done < expected && !deadline.hasExpired())
            QThread::usleep(200);
    }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The X server's view: top-level windows as they are mapped.

class MapWatcher {
public:
    explicit MapWatcher(const QString &display)
    {
        const QByteArray name = display.toLatin1();
        m_connection = xcb_connect(name.constData(), nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        const char atomName[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, sizeof atomName - 1, atomName), nullptr);
        if (atom) {
            m_pidAtom = atom->atom;
            free(atom); // NOLINT(cppcoreguidelines-no-malloc): xcb's replies are malloc'ed
        }
        xcb_flush(m_connection);
    }
    ~MapWatcher()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }
    MapWatcher(const MapWatcher &) = delete;
    MapWatcher &operator=(const MapWatcher &) = delete;

    bool ok() const { return m_connection && !xcb_connection_has_error(m_connection) && m_pidAtom != 0; }

    // Forgets the maps seen so far.
    void drain()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection))
            free(event); // NOLINT(cppcoreguidelines-no-malloc)
    }

    // When (steady clock, µs) a top-level window of `pid` was mapped; waits up to the deadline.
    std::optional<std::int64_t> waitForMap(qint64 pid, const QDeadlineTimer &deadline)
    {
        const int fd = xcb_get_file_descriptor(m_connection);
        while (!deadline.hasExpired()) {
            xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
            if (!event) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 5);
                continue;
            }
            const std::int64_t at = nowUs();
            std::optional<std::int64_t> found;
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (map->event == m_root && !map->override_redirect && windowPid(map->window) == pid)
                    found = at;
            }
            free(event); // NOLINT(cppcoreguidelines-no-malloc)
            if (found)
                return found;
        }
        return std::nullopt;
    }

private:
    qint64 windowPid(xcb_window_t window)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        qint64 pid = -1;
        if (reply && xcb_get_property_value_length(reply) >= 4)
            pid = *static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
        free(reply); // NOLINT(cppcoreguidelines-no-malloc)
        return pid;
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = 0;
};

// ---------------------------------------------------------------------------------------------
// What the kernel tells about a process.

const double kTickMs = 1000.0 / double(sysconf(_SC_CLK_TCK));

// utime + stime of every thread, live and ended, in ms (one clock tick of resolution).
double cpuMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    // The command name may hold spaces; the fields after it start past its closing parenthesis.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) * kTickMs;
}

// The scheduler's view summed over the threads alive now: time on a CPU (ms, to the ns) and
// how many times a thread was put on a CPU, that is its wake-ups.
struct Scheduled {
    double ms = 0;
    double runs = 0;
};

Scheduled scheduled(qint64 pid)
{
    Scheduled out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
        if (fields.size() < 3)
            continue;
        out.ms += double(fields[0].toLongLong()) / 1e6;
        out.runs += double(fields[2].toLongLong());
    }
    return out;
}

// A "Key:   N kB" line of a /proc file, in MiB.
double procKiB(const QString &path, const QByteArray &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Figures and the table.

struct Series {
    std::vector<double> values;
    void add(double v)
    {
        if (v >= 0)
            values.push_back(v);
    }
    bool empty() const { return values.empty(); }
    double median() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double min() const { return *std::min_element(values.begin(), values.end()); }
    double max() const { return *std::max_element(values.begin(), values.end()); }
};

enum class Program { Orvalune, Mixer };

const char *programName(Program p)
{
    return p == Program::Orvalune ? "Orvalune" : "pavucontrol-qt";
}

// Figure name → series, per program.
using Figures = std::map<QString, Series>;

struct Row {
    QString key;
    const char *label;
    int decimals;
    std::optional<double> target; // the ratio Orvalune / pavucontrol-qt must not exceed
};

QString cell(const Series &s, int decimals)
{
    if (s.empty())
        return QStringLiteral("n/a");
    if (s.values.size() == 1)
        return QString::number(s.median(), 'f', decimals);
    return QStringLiteral("%1 (%2–%3)")
        .arg(QString::number(s.median(), 'f', decimals), QString::number(s.min(), 'f', decimals),
             QString::number(s.max(), 'f', decimals));
}

void printColumn(const QString &text, int width)
{
    // Widths count characters, not bytes: the table holds "–" and "×".
    std::printf("%s%*s", qPrintable(text), std::max(0, width - int(text.size())), "");
}

// ---------------------------------------------------------------------------------------------
// The run.

struct Options {
    int runs = 3;
    int burstRuns = 2;
    int idleSeconds = 30;
    std::vector<int> sizes{3, 100, 300};
    std::vector<SoundServer> servers{SoundServer::PulseAudio};
};

class Bench {
public:
    Bench(PulseFixture &pulse, XvfbServer &x, PrivateBus &bus, Loader &loader, const Options &options)
        : m_pulse(pulse),
          m_x(x),
          m_bus(bus),
          m_loader(loader),
          m_options(options),
          m_watcher(x.display())
    {
    }

    bool ok() const { return m_watcher.ok() && m_home.isValid(); }

    bool prepare(const QStringList &zoneMembers)
    {
        const QDir home(m_home.path());
        home.mkpath(QStringLiteral("config/Orvalune"));
        home.mkpath(QStringLiteral("run"));
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        SettingsPreferences preferences(home.filePath(QStringLiteral("config/Orvalune/Orvalune.conf")));
        return preferences.setData(QStringLiteral("orvalune.zones.v1"), encodeZones({Zone(kZone, zoneMembers)}));
    }

    // One launch of a program: start-up and memory; optionally the idle CPU and the bursts.
    void measure(Program program, bool idle, bool bursts, Figures &figures)
    {
        Launched app = launch(program, {});
        if (!app.mappedUs) {
            std::printf("  %s: no window within 30 s\n", programName(program));
            stop(app);
            return;
        }
        figures[QStringLiteral("start")].add(double(*app.mappedUs - app.execUs) / 1000.0);
        sleepUntil(*app.mappedUs + std::int64_t(kMemoryDelayMs) * 1000);
        const QString proc = QStringLiteral("/proc/%1/").arg(app.pid);
        figures[QStringLiteral("rss")].add(procKiB(proc + QStringLiteral("status"), "VmRSS"));
        figures[QStringLiteral("pss")].add(procKiB(proc + QStringLiteral("smaps_rollup"), "Pss"));
        if (idle) {
            const double before = cpuMs(app.pid);
            const Scheduled scheduledBefore = scheduled(app.pid);
            sleepMs(m_options.idleSeconds * 1000);
            figures[QStringLiteral("idle")].add(cpuMs(app.pid) - before);
            const Scheduled scheduledAfter = scheduled(app.pid);
            figures[QStringLiteral("idleSched")].add(std::max(0.0, scheduledAfter.ms - scheduledBefore.ms));
            figures[QStringLiteral("idleWakeups")].add(std::max(0.0, scheduledAfter.runs - scheduledBefore.runs));
        }
        if (bursts) {
            const std::vector<std::uint32_t> modules = burst(app.pid, true, figures);
            burst(app.pid, false, figures, modules);
        }
        stop(app);
    }

    // Orvalune with its stall probe: the main thread's busy time before the first event, and its
    // worst stall through start-up, bursts and activations.
    void probe(Figures &figures)
    {
        const QString file = QDir(m_home.path()).filePath(QStringLiteral("stalls.txt"));
        Launched app = launch(Program::Orvalune, file);
        if (!app.mappedUs) {
            std::printf("  Orvalune with the probe: no window within 30 s\n");
            stop(app);
            return;
        }
        const std::int64_t startEnd = *app.mappedUs + std::int64_t(kMemoryDelayMs) * 1000;
        sleepUntil(startEnd);
        std::vector<std::pair<std::int64_t, std::int64_t>> burstWindows, activationWindows;
        {
            Figures unused;
            const std::int64_t from = nowUs();
            const std::vector<std::uint32_t> modules = burst(app.pid, true, unused);
            burst(app.pid, false, unused, modules);
            burstWindows.emplace_back(from, nowUs());
        }
        waitForAnsweringServer();
        for (int i = 0; i < 3; ++i) {
            const std::int64_t from = nowUs();
            if (!command(QStringLiteral("--zone-on")) || !waitForDefault(true)) {
                const bool listed =
                    m_pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                        .contains(kAggregate);
                std::printf("  activation %d did not make the multi-output the default within 10 s (default %s, "
                            "multi-output %s)\n",
                            i + 1, qPrintable(defaultSink()), listed ? "listed" : "not listed");
                break;
            }
            figures[QStringLiteral("activate")].add(double(nowUs() - from) / 1000.0);
            sleepMs(1000);
            activationWindows.emplace_back(from, nowUs());
            const std::int64_t offFrom = nowUs();
            command(QStringLiteral("--zone-off"));
            waitForDefault(false);
            sleepMs(1000);
            activationWindows.emplace_back(offFrom, nowUs());
        }
        stop(app);

        QFile log(file);
        if (!log.open(QIODevice::ReadOnly)) {
            std::printf("  the probe wrote nothing\n");
            return;
        }
        const QList<QByteArray> lines = log.readAll().split('\n');
        double startWorst = 0, burstWorst = 0, activationWorst = 0;
        std::int64_t startWorstEnd = 0;
        bool first = true;
        auto within = [](const std::vector<std::pair<std::int64_t, std::int64_t>> &windows, std::int64_t end,
                         std::int64_t gap) {
            // A stall counts where any part of it falls inside the window.
            return std::any_of(windows.begin(), windows.end(),
                               [&](const auto &w) { return end >= w.first && end - gap <= w.second; });
        };
        for (const QByteArray &line : lines) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 2)
                continue;
            const std::int64_t end = parts[0].toLongLong();
            const std::int64_t gap = parts[1].toLongLong();
            const double ms = double(gap) / 1000.0;
            if (first) {
                figures[QStringLiteral("blocked")].add(ms);
                first = false;
                continue;
            }
            if (end <= startEnd && ms > startWorst) {
                startWorst = ms;
                startWorstEnd = end;
            }
            if (within(burstWindows, end, gap))
                burstWorst = std::max(burstWorst, ms);
            if (within(activationWindows, end, gap))
                activationWorst = std::max(activationWorst, ms);
        }
        // Gaps of 3 ms and less are not written: they count as 3.
        figures[QStringLiteral("stallStart")].add(std::max(startWorst, 3.0));
        // Whether it came before the window was there, or with what followed it (the devices
        // listed after the map, the splash).
        if (startWorstEnd != 0)
            figures[QStringLiteral("whenStallStart")].add(double(startWorstEnd - *app.mappedUs) / 1000.0);
        figures[QStringLiteral("stallBurst")].add(std::max(burstWorst, 3.0));
        if (!activationWindows.empty())
            figures[QStringLiteral("stallActivation")].add(std::max(activationWorst, 3.0));
    }

private:
    struct Launched {
        std::unique_ptr<QProcess> process;
        qint64 pid = 0;
        std::int64_t execUs = 0;
        std::optional<std::int64_t> mappedUs;
    };

    QProcessEnvironment environment(bool display) const
    {
        QProcessEnvironment env =
            programEnvironment(display ? m_x.display() : QString(), m_pulse.server(), m_home.path(), m_bus.address());
        for (const char *key : {"ORVALUNE_STALL_PROBE", "QT_ACCESSIBILITY", "SESSION_MANAGER"})
            env.remove(QString::fromLatin1(key));
        return env;
    }

    // Until a new client of the sound server gets its answers at once (at most 60 s): after 300
    // sinks came and went, pipewire-pulse (0.3.65) leaves new clients unanswered for tens of
    // seconds while its CPU is idle, and a program started then would wait for the server, not
    // for itself.
    void waitForAnsweringServer() const
    {
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            QElapsedTimer answer;
            answer.start();
            // All three: after such a burst it answers some requests well before others.
            int info = -1, sinks = -1, modules = -1;
            m_pulse.pactl({QStringLiteral("info")}, &info);
            m_pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks);
            m_pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules);
            if (info == 0 && sinks == 0 && modules == 0 && answer.elapsed() < 500)
                return;
            sleepMs(200);
        }
    }

    Launched launch(Program program, const QString &probeFile)
    {
        waitForAnsweringServer();
        Launched app;
        app.process = std::make_unique<QProcess>();
        QProcessEnvironment env = environment(true);
        if (!probeFile.isEmpty())
            env.insert(QStringLiteral("ORVALUNE_STALL_PROBE"), probeFile);
        app.process->setProcessEnvironment(env);
        app.process->setStandardOutputFile(QProcess::nullDevice());
        app.process->setStandardErrorFile(QProcess::nullDevice());
        m_watcher.drain();
        app.execUs = nowUs();
        if (program == Program::Orvalune)
            app.process->start(QStringLiteral(ORVALUNE_BINARY), {});
        else
            app.process->start(QStringLiteral("pavucontrol-qt"), {QStringLiteral("--tab"), QStringLiteral("3")});
        if (!app.process->waitForStarted(5000))
            return app;
        app.pid = app.process->processId();
        app.mappedUs = m_watcher.waitForMap(app.pid, QDeadlineTimer(30000));
        return app;
    }

    static void stop(Launched &app)
    {
        if (!app.process || app.process->state() == QProcess::NotRunning)
            return;
        // SIGTERM: Orvalune quits in order and restores the output.
        app.process->terminate();
        if (!app.process->waitForFinished(10000)) {
            app.process->kill();
            app.process->waitForFinished(5000);
        }
    }

    static void sleepUntil(std::int64_t us)
    {
        const std::int64_t left = us - nowUs();
        if (left > 0)
            QThread::usleep(static_cast<unsigned long>(left));
    }

    // 300 sinks loaded (or the given modules unloaded) in one go; records CPU and settle time.
    std::vector<std::uint32_t> burst(qint64 pid, bool add, Figures &figures,
                                     const std::vector<std::uint32_t> &modules = {})
    {
        // The rate just before, per second.
        const double baseStart = cpuMs(pid);
        const double scheduledBaseStart = scheduled(pid).ms;
        sleepMs(1000);
        const double idlePerSecond = cpuMs(pid) - baseStart;
        const double scheduledIdlePerSecond = scheduled(pid).ms - scheduledBaseStart;

        std::vector<std::pair<std::int64_t, double>> samples; // (µs, CPU ms)
        std::vector<double> scheduledSamples;                 // the scheduler's count at each sample
        std::atomic<bool> sent{false};
        std::vector<std::uint32_t> loaded;
        const std::int64_t start = nowUs();
        const double cpuStart = cpuMs(pid);
        samples.emplace_back(start, cpuStart);
        scheduledSamples.push_back(scheduled(pid).ms);
        // The loads run on a thread of their own, so that the program's CPU is sampled meanwhile.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            if (add)
                loaded = m_loader.load(QStringLiteral("burst"), kBurstSinks, 1);
            else
                m_loader.unload(modules);
            sent = true;
        }));
        worker->start();
        const QDeadlineTimer deadline(120000);
        std::optional<std::size_t> answeredAt, settledAt;
        // The first sample at or after a time, if there is one yet.
        auto at = [&](std::int64_t us) -> std::optional<std::size_t> {
            const auto it = std::lower_bound(samples.begin(), samples.end(), us,
                                             [](const auto &sample, std::int64_t t) { return sample.first < t; });
            if (it == samples.end())
                return std::nullopt;
            return std::size_t(it - samples.begin());
        };
        while (!deadline.hasExpired() && !settledAt) {
            sleepMs(20);
            samples.emplace_back(nowUs(), cpuMs(pid));
            scheduledSamples.push_back(scheduled(pid).ms);
            if (!sent)
                continue;
            if (!answeredAt)
                answeredAt = samples.size() - 1;
            // Settled: from here on, three seconds in a row each use no less CPU than the one
            // before (a tick and a tenth of slack), and the first of them under half a core. A
            // program that keeps working at 300 sinks (level meters) settles at its new rate.
            for (std::size_t i = *answeredAt; i < samples.size() && !settledAt; ++i) {
                const std::int64_t t = samples[i].first;
                const auto a = at(t + 1000000), b = at(t + 2000000), c = at(t + 3000000);
                if (!c)
                    break;
                const double r0 = samples[*a].second - samples[i].second;
                const double r1 = samples[*b].second - samples[*a].second;
                const double r2 = samples[*c].second - samples[*b].second;
                auto notAbove = [](double x, double y) { return x <= y + kTickMs + 0.1 * y; };
                if (r0 <= 500 && notAbove(r0, r1) && notAbove(r1, r2))
                    settledAt = i;
            }
        }
        worker->wait();
        const char *name = add ? "add" : "remove";
        if (!settledAt) {
            std::printf("  burst (%s) did not settle within 120 s\n", name);
            return loaded;
        }
        figures[QStringLiteral("%1Server").arg(QLatin1String(name))].add(double(samples[*answeredAt].first - start)
                                                                         / 1000.0);
        const double seconds = double(samples[*settledAt].first - start) / 1e6;
        figures[QStringLiteral("%1Settle").arg(QLatin1String(name))].add(seconds * 1000.0);
        figures[QStringLiteral("%1Cpu").arg(QLatin1String(name))].add(
            std::max(0.0, samples[*settledAt].second - cpuStart - idlePerSecond * seconds));
        figures[QStringLiteral("%1Sched").arg(QLatin1String(name))].add(
            std::max(0.0, scheduledSamples[*settledAt] - scheduledSamples.front() - scheduledIdlePerSecond * seconds));
        return loaded;
    }

    bool command(const QString &option)
    {
        QStringList arguments{option};
        if (option == QLatin1String("--zone-on"))
            arguments << kZone;
        const ProgramOutcome outcome = runToEnd(QStringLiteral(ORVALUNE_BINARY), arguments, environment(false));
        if (outcome.exitCode == 0)
            return true;
        std::printf("  orvalune %s: %s\n", qPrintable(arguments.join(QLatin1Char(' '))),
                    qPrintable(outcome.err.trimmed()));
        return false;
    }

    // The default as a client connected now sees it: pipewire-pulse (0.3.65) keeps a server
    // state per client, and after the bursts that of every client already connected stops
    // following the default for a minute and more.
    QString defaultSink() const
    {
        Loader fresh(m_pulse.server());
        return fresh.ok() ? fresh.defaultSink() : QString();
    }

    bool waitForDefault(bool aggregate) const
    {
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if ((defaultSink() == kAggregate) == aggregate)
                return true;
            sleepMs(2);
        }
        return false;
    }

    PulseFixture &m_pulse;
    XvfbServer &m_x;
    PrivateBus &m_bus;
    Loader &m_loader;
    const Options &m_options;
    MapWatcher m_watcher;
    QTemporaryDir m_home;
};

std::optional<Options> parse(const QStringList &arguments)
{
    Options o;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        const QString value = arguments.value(i + 1);
        if (a == QLatin1String("--quick")) {
            o.runs = 1;
            o.burstRuns = 1;
            o.idleSeconds = 10;
        } else if (a == QLatin1String("--runs") && i + 1 < arguments.size()) {
            o.runs = std::max(1, value.toInt());
            ++i;
        } else if (a == QLatin1String("--burst-runs") && i + 1 < arguments.size()) {
            o.burstRuns = std::max(0, value.toInt());
            ++i;
        } else if (a == QLatin1String("--idle-seconds") && i + 1 < arguments.size()) {
            o.idleSeconds = std::max(1, value.toInt());
            ++i;
        } else if (a == QLatin1String("--sizes") && i + 1 < arguments.size()) {
            o.sizes.clear();
            for (const QString &n : value.split(QLatin1Char(',')))
                if (n.toInt() > 0)
                    o.sizes.push_back(n.toInt());
            ++i;
        } else if (a == QLatin1String("--server") && i + 1 < arguments.size()) {
            o.servers.clear();
            if (value != QLatin1String("pipewire"))
                o.servers.push_back(SoundServer::PulseAudio);
            if (value != QLatin1String("pulseaudio"))
                o.servers.push_back(SoundServer::PipeWire);
            ++i;
        } else {
            return std::nullopt;
        }
    }
    o.burstRuns = std::min(o.burstRuns, o.runs);
    return o;
}

const Row kRows[] = {
    {QStringLiteral("start"), "exec to window mapped (ms)", 0, 0.8},
    {QStringLiteral("rss"), "VmRSS 5 s after map (MiB)", 1, 0.8},
    {QStringLiteral("pss"), "Pss 5 s after map (MiB)", 1, 0.8},
    {QStringLiteral("idle"), "CPU over idle period (ms)", 0, std::nullopt},
    {QStringLiteral("idleSched"), "  the same, scheduler's count (ms)", 2, std::nullopt},
    {QStringLiteral("idleWakeups"), "  wake-ups of all threads meanwhile", 0, std::nullopt},
    {QStringLiteral("addCpu"), "+300 sinks: CPU above idle (ms)", 0, std::nullopt},
    {QStringLiteral("addSched"), "  the same, scheduler's count (ms)", 1, 0.3},
    {QStringLiteral("addServer"), "+300 sinks: server done after (ms)", 0, std::nullopt},
    {QStringLiteral("addSettle"), "+300 sinks: settled after (ms)", 0, std::nullopt},
    {QStringLiteral("removeCpu"), "-300 sinks: CPU above idle (ms)", 0, std::nullopt},
    {QStringLiteral("removeSched"), "  the same, scheduler's count (ms)", 1, 0.3},
    {QStringLiteral("removeServer"), "-300 sinks: server done after (ms)", 0, std::nullopt},
    {QStringLiteral("removeSettle"), "-300 sinks: settled after (ms)", 0, std::nullopt},
    {QStringLiteral("blocked"), "main thread busy before 1st event (ms)", 1, std::nullopt},
    {QStringLiteral("stallStart"), "worst stall, start-up (ms)", 1, std::nullopt},
    {QStringLiteral("whenStallStart"), "  it ended, ms after the map", 0, std::nullopt},
    {QStringLiteral("stallBurst"), "worst stall, bursts (ms)", 1, std::nullopt},
    {QStringLiteral("stallActivation"), "worst stall, activation (ms)", 1, std::nullopt},
    {QStringLiteral("activate"), "--zone-on to default sink (ms)", 1, std::nullopt},
};

// Prints one size's table; appends each target it misses to `missed`.
void printTable(const QString &title, const std::map<Program, Figures> &figures, bool checkStartUp, bool checkStall,
                int idleSeconds, QStringList &missed)
{
    std::printf("\n%s\n", qPrintable(title));
    constexpr int labelWidth = 40, valueWidth = 24, ratioWidth = 8;
    printColumn(QString(), labelWidth);
    printColumn(QStringLiteral("Orvalune"), valueWidth);
    printColumn(QStringLiteral("pavucontrol-qt"), valueWidth);
    printColumn(QStringLiteral("ratio"), ratioWidth);
    std::printf("target\n");
    const Figures &own = figures.at(Program::Orvalune);
    const Figures &mixer = figures.at(Program::Mixer);
    for (const Row &row : kRows) {
        const Series empty;
        const auto ownIt = own.find(row.key);
        const auto mixerIt = mixer.find(row.key);
        const Series &a = ownIt != own.end() ? ownIt->second : empty;
        const Series &b = mixerIt != mixer.end() ? mixerIt->second : empty;
        if (a.empty() && b.empty())
            continue;
        QString label = QString::fromUtf8(row.label);
        if (row.key == QLatin1String("idle"))
            label = QStringLiteral("CPU over %1 s idle (ms)").arg(idleSeconds);
        printColumn(label, labelWidth);
        printColumn(cell(a, row.decimals), valueWidth);
        printColumn(cell(b, row.decimals), valueWidth);
        QString ratio = QStringLiteral("–");
        QString verdict;
        if (!a.empty() && !b.empty() && b.median() > 0) {
            const double r = a.median() / b.median();
            ratio = QString::number(r, 'f', 2) + QStringLiteral("×");
            const bool checked = row.target && (row.key != QLatin1String("start") || checkStartUp);
            if (checked)
                verdict = QStringLiteral("≤ %1× %2").arg(*row.target).arg(r <= *row.target ? "met" : "MISSED");
        }
        if (row.key == QLatin1String("idle") && !a.empty())
            verdict = QStringLiteral("0 ms %1").arg(a.max() == 0 ? "met" : "MISSED");
        if (checkStall && row.key.startsWith(QLatin1String("stall")) && !a.empty())
            verdict =
                QStringLiteral("≤ %1 ms %2").arg(kStallTargetMs).arg(a.max() <= kStallTargetMs ? "met" : "MISSED");
        printColumn(ratio, ratioWidth);
        std::printf("%s\n", qPrintable(verdict));
        if (verdict.endsWith(QLatin1String("MISSED")))
            missed << QStringLiteral("%1: %2 %3 (%4)").arg(title, label.trimmed(), ratio, verdict);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const std::optional<Options> parsed = parse(QCoreApplication::arguments());
    if (!parsed) {
        std::printf("usage: bench_desktop [--quick] [--runs N] [--burst-runs N] [--idle-seconds S] "
                    "[--sizes 3,100,300] [--server pulseaudio|pipewire|both]\n");
        return 2;
    }
    const Options &options = *parsed;
    if (QStandardPaths::findExecutable(QStringLiteral("pavucontrol-qt")).isEmpty()) {
        std::printf("pavucontrol-qt is not installed (scripts/deps.sh --test)\n");
        return 1;
    }
    QElapsedTimer total;
    total.start();
    XvfbServer x;
    QString error;
    if (!x.start(&error)) {
        std::printf("Xvfb did not start: %s\n", qPrintable(error));
        return 1;
    }
    PrivateBus bus;
    if (!bus.ok()) {
        std::printf("session bus did not start: %s\n", qPrintable(bus.error()));
        return 1;
    }
    std::printf("Orvalune beside pavucontrol-qt: %d launch(es) each per size, %d with bursts of %d sinks, "
                "idle CPU over %d s in the first; medians (min–max)\n",
                options.runs, options.burstRuns, kBurstSinks, options.idleSeconds);

    QStringList missed;
    for (SoundServer server : options.servers) {
        PulseFixture pulse(server);
        if (!pulse.ok()) {
            std::printf("%s did not start: %s\n", soundServerName(server), qPrintable(pulse.error()));
            continue;
        }
        Loader loader(pulse.server());
        if (!loader.ok()) {
            std::printf("cannot connect to %s\n", soundServerName(server));
            continue;
        }
        Bench bench(pulse, x, bus, loader, options);
        if (!bench.ok()) {
            std::printf("cannot watch the X server\n");
            return 1;
        }
        std::vector<std::uint32_t> base;
        for (int size : options.sizes) {
            loader.unload(base);
            base = loader.load(QStringLiteral("dev"), size);
            QStringList members;
            for (int i = 0; i < std::min(size, 3); ++i)
                members << QStringLiteral("dev%1").arg(i);
            pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("dev0")});
            if (!bench.prepare(members)) {
                std::printf("cannot write the preferences\n");
                return 1;
            }
            std::printf("%s, %d sinks ...\n", soundServerName(server), size);
            std::fflush(stdout);
            std::map<Program, Figures> figures{{Program::Orvalune, {}}, {Program::Mixer, {}}};
            // pavucontrol-qt's bursts come last: with its peak meters on 600 sinks, PipeWire
            // 0.3.65 errs on its streams, and for minutes afterwards a new client waits seconds
            // for its hand-shake.
            bench.probe(figures[Program::Orvalune]);
            for (int run = 0; run < options.runs; ++run) {
                const bool bursts = run >= options.runs - options.burstRuns;
                const bool ownFirst = bursts || run % 2 == 0;
                const Program first = ownFirst ? Program::Orvalune : Program::Mixer;
                const Program second = ownFirst ? Program::Mixer : Program::Orvalune;
                for (Program p : {first, second})
                    bench.measure(p, run == 0, bursts, figures[p]);
            }
            printTable(QStringLiteral("%1, %2 sinks").arg(QLatin1String(soundServerName(server))).arg(size), figures,
                       size == 3 || size == 300, size >= 300, options.idleSeconds, missed);
        }
        loader.unload(base);
    }
    std::printf("\nTargets missed: %s\n", missed.isEmpty() ? "none" : "");
    for (const QString &m : missed)
        std::printf("  %s\n", qPrintable(m));
    std::printf("(%.0f s in all)\n", double(total.elapsed()) / 1000.0);
    return 0;
}
