// Time from activating a zone to the multi-output device being the default sink as another
// client of the server sees it, for 1, 3 and 8 members; the floor is a bare libpulse client
// that sends the same module loads and the default switch in one go.
#include "platform/hardware/PulseAudioHardware.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "zones/Zone.h"

#include "DirectTermination.h"
#include "PulseFixture.h"

#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int runs = 25;

bool spin(const std::function<bool()> &done, int ms = 3000)
{
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(100);
    }
    return true;
}

// A libpulse client of its own: connects, optionally watches the default sink, and runs
// operations on its own thread.
class Client {
public:
    explicit Client(const QString &server, bool watch)
    {
        m_loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(m_loop);
        pa_threaded_mainloop_lock(m_loop);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), watch ? "watcher" : "floor");
        const QByteArray address = server.toUtf8();
        pa_context_connect(m_context, address.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_unlock(m_loop);
        spin([this] { return state() == PA_CONTEXT_READY; });
        if (!watch)
            return;
        pa_threaded_mainloop_lock(m_loop);
        pa_context_set_subscribe_callback(
            m_context,
            [](pa_context *c, pa_subscription_event_type_t type, std::uint32_t, void *ud) {
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
                    pa_operation_unref(pa_context_get_server_info(c, &Client::serverInfo, ud));
            },
            this);
        pa_operation_unref(pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
        pa_threaded_mainloop_unlock(m_loop);
    }
    ~Client()
    {
        pa_threaded_mainloop_lock(m_loop);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }

    pa_context_state_t state()
    {
        pa_threaded_mainloop_lock(m_loop);
        const auto s = pa_context_get_state(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        return s;
    }

    // When the watched default sink last became the aggregate (µs, monotonic), or 0.
    std::atomic<std::uint64_t> aggregateSeenAt{0};
    std::atomic<bool> aggregateIsDefault{false};

    // The floor: every load and the default switch sent at once; waits for the last reply.
    void loadAll(int members, std::vector<std::uint32_t> &modules)
    {
        const QString uid = OutputDevices::aggregateUID;
        std::vector<QByteArray> args;
        args.push_back(QStringLiteral("sink_name=%1 rate=48000 channels=2 norewinds=1 "
                                      "sink_properties='device.description=\"Orvalune Multi-Output\"'")
                           .arg(uid)
                           .toUtf8());
        for (int i = 0; i < members; ++i)
            args.push_back(QStringLiteral("source=%1.monitor sink=m%2 latency_msec=30 source_dont_move=true "
                                          "sink_dont_move=true")
                               .arg(uid)
                               .arg(i)
                               .toUtf8());
        m_done = 0;
        m_modules.clear();
        pa_threaded_mainloop_lock(m_loop);
        auto loaded = [](pa_context *, std::uint32_t index, void *ud) {
            auto *self = static_cast<Client *>(ud);
            self->m_modules.push_back(index);
            ++self->m_done;
        };
        for (std::size_t i = 0; i < args.size(); ++i)
            pa_operation_unref(pa_context_load_module(m_context, i == 0 ? "module-null-sink" : "module-loopback",
                                                      args[i].constData(), loaded, this));
        const QByteArray name = uid.toUtf8();
        pa_operation_unref(pa_context_set_default_sink(
            m_context, name.constData(), [](pa_context *, int, void *ud) { ++static_cast<Client *>(ud)->m_done; },
            this));
        pa_threaded_mainloop_unlock(m_loop);
        const int expected = int(args.size()) + 1;
        spin([&] { return m_done == expected; });
        pa_threaded_mainloop_lock(m_loop);
        modules = m_modules;
        pa_threaded_mainloop_unlock(m_loop);
    }

    void unloadAll(const QByteArray &restore, const std::vector<std::uint32_t> &modules)
    {
        m_done = 0;
        pa_threaded_mainloop_lock(m_loop);
        auto done = [](pa_context *, int, void *ud) { ++static_cast<Client *>(ud)->m_done; };
        pa_operation_unref(pa_context_set_default_sink(m_context, restore.constData(), done, this));
        for (auto it = modules.rbegin(); it != modules.rend(); ++it)
            pa_operation_unref(pa_context_unload_module(m_context, *it, done, this));
        pa_threaded_mainloop_unlock(m_loop);
        const int expected = int(modules.size()) + 1;
        spin([&] { return m_done == expected; });
    }

private:
    static void serverInfo(pa_context *, const pa_server_info *info, void *ud)
    {
        auto *self = static_cast<Client *>(ud);
        const bool isAggregate = info && info->default_sink_name
            && OutputDevices::aggregateUID == QString::fromUtf8(info->default_sink_name);
        if (isAggregate && !self->aggregateIsDefault)
            self->aggregateSeenAt = pa_rtclock_now();
        self->aggregateIsDefault = isAggregate;
    }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    std::atomic<int> m_done{0};
    std::vector<std::uint32_t> m_modules;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QList<PulseFixture::Device> devices;
    PulseFixture::Device desk;
    desk.name = QStringLiteral("desk");
    devices << desk;
    for (int i = 0; i < 8; ++i) {
        PulseFixture::Device d;
        d.name = QStringLiteral("m%1").arg(i);
        d.bus = QStringLiteral("usb");
        devices << d;
    }
    PulseFixture pulse(devices, {QStringLiteral("set-default-sink desk")});
    if (!pulse.ok()) {
        std::printf("sound server did not start: %s\n", qPrintable(pulse.error()));
        return 1;
    }
    Client watcher(pulse.server(), true);
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    DirectTermination termination;
    MultiOutputController controller(hw, termination);

    for (int members : {1, 3, 8}) {
        QStringList uids;
        for (int i = 0; i < members; ++i)
            uids << QStringLiteral("m%1").arg(i);
        const Zone zone(QStringLiteral("Bench"), uids);

        std::vector<double> system, activateCall;
        for (int run = 0; run < runs; ++run) {
            watcher.aggregateSeenAt = 0;
            const std::uint64_t start = pa_rtclock_now();
            controller.activateZone(zone);
            const std::uint64_t returned = pa_rtclock_now();
            if (controller.isActive() && spin([&] { return watcher.aggregateSeenAt != 0; })) {
                system.push_back(double(watcher.aggregateSeenAt - start) / 1000.0);
                activateCall.push_back(double(returned - start) / 1000.0);
            }
            // Also after a miss: activating the same zone again would switch it off.
            controller.deactivate();
            spin([&] { return !watcher.aggregateIsDefault; });
        }

        std::vector<double> floor;
        Client bare(pulse.server(), false);
        for (int run = 0; run < runs; ++run) {
            watcher.aggregateSeenAt = 0;
            std::vector<std::uint32_t> modules;
            const std::uint64_t start = pa_rtclock_now();
            bare.loadAll(members, modules);
            if (spin([&] { return watcher.aggregateSeenAt != 0; }))
                floor.push_back(double(watcher.aggregateSeenAt - start) / 1000.0);
            bare.unloadAll("desk", modules);
            spin([&] { return !watcher.aggregateIsDefault; });
        }
        std::printf("%d member(s): activateZone to default seen by another client: median %6.2f ms "
                    "(activateZone returns after %6.2f ms) over %zu runs; bare libpulse floor: median %6.2f ms "
                    "over %zu runs\n",
                    members, median(system), median(activateCall), system.size(), median(floor), floor.size());
        std::fflush(stdout);
    }
    return 0;
}
