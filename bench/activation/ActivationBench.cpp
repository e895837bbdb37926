// Time from activating a zone to the multi-output device being the default sink as another
// client of the server sees it, for 1, 3 and 8 members, on PulseAudio and on PipeWire's pulse
// server: through the controller's activateZone, through the zone's hot key (from the key press,
// injected through XTEST in this process, to the default seen by the other client, and the same
// for the press that switches it off), and the floor: a bare libpulse client that sends the same
// module loads and the default switch in one go. Every run starts on a server that has finished
// the previous run's unloads: no module or sink of the multi-output is left on it.
#include "platform/hardware/PulseAudioHardware.h"
#include "platform/keyboard/X11HotKeyPort.h"
#include "platform/preferences/SettingsPreferences.h"

#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "hotkeys/HotKeyCenter.h"
#include "model/AppModel.h"
#include "zones/Zone.h"
#include "zones/ZoneStore.h"

#include "DirectTermination.h"
#include "InjectedKeys.h"
#include "PulseFixture.h"
#include "XvfbServer.h"

#include <pulse/pulseaudio.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// libpulse's clock is CLOCK_MONOTONIC in µs, as is steady_clock on Linux.
std::uint64_t monotonicUs(std::chrono::steady_clock::time_point t)
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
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
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    pa_context_state_t state()
    {
        pa_threaded_mainloop_lock(m_loop);
        const auto s = pa_context_get_state(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        return s;
    }

    // When the watched default sink last became the aggregate, and when it last stopped being
    // it (µs, monotonic), or 0.
    std::atomic<std::uint64_t> aggregateSeenAt{0};
    std::atomic<std::uint64_t> aggregateLeftAt{0};
    std::atomic<bool> aggregateIsDefault{false};
    // When the floor last sent its default switch (µs, monotonic).
    std::atomic<std::uint64_t> defaultSentAt{0};

    // The floor: every load and the default switch sent at once, waiting for the last reply.
    // PipeWire carries out a load asynchronously and refuses what is sent behind a sink's load
    // before that load's reply ("No such entity"): there the loopbacks and the switch go out
    // together as soon as the sink's reply comes.
    void loadAll(int members, std::vector<std::uint32_t> &modules, bool afterSink)
    {
        const QString uid = OutputDevices::aggregateUID;
        m_sinkArguments = QStringLiteral("sink_name=%1 rate=48000 channels=2 norewinds=1 "
                                         "sink_properties='device.description=\"Orvalune Multi-Output\"'")
                              .arg(uid)
                              .toUtf8();
        m_loopbackArguments.clear();
        for (int i = 0; i < members; ++i)
            m_loopbackArguments.push_back(QStringLiteral("source=%1.monitor sink=m%2 latency_msec=30 "
                                                         "source_dont_move=true sink_dont_move=true")
                                              .arg(uid)
                                              .arg(i)
                                              .toUtf8());
        m_done = 0;
        m_modules.clear();
        m_afterSink = afterSink;
        pa_threaded_mainloop_lock(m_loop);
        auto sinkLoaded = [](pa_context *c, std::uint32_t index, void *ud) {
            auto *self = static_cast<Client *>(ud);
            self->m_modules.push_back(index);
            ++self->m_done;
            if (self->m_afterSink)
                self->sendLoopbacksAndDefault(c);
        };
        pa_operation_unref(
            pa_context_load_module(m_context, "module-null-sink", m_sinkArguments.constData(), sinkLoaded, this));
        if (!afterSink)
            sendLoopbacksAndDefault(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        const int expected = members + 2;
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

    // Whether the server holds no module and no sink of the multi-output. An unload's reply
    // comes before the server has carried it out (PulseAudio defers it to its next loop
    // iteration, PipeWire finishes it asynchronously): a run that started then would share the
    // server with the previous run's teardown.
    bool holdsNoAggregate()
    {
        m_listed = 0;
        m_leftOver = false;
        pa_threaded_mainloop_lock(m_loop);
        pa_operation_unref(pa_context_get_module_info_list(
            m_context,
            [](pa_context *, const pa_module_info *info, int eol, void *ud) {
                auto *self = static_cast<Client *>(ud);
                if (eol) {
                    ++self->m_listed;
                    return;
                }
                if (info->argument && QString::fromUtf8(info->argument).contains(OutputDevices::aggregateUID))
                    self->m_leftOver = true;
            },
            this));
        const QByteArray name = OutputDevices::aggregateUID.toUtf8();
        pa_operation_unref(pa_context_get_sink_info_by_name(
            m_context, name.constData(),
            [](pa_context *, const pa_sink_info *info, int eol, void *ud) {
                auto *self = static_cast<Client *>(ud);
                if (info)
                    self->m_leftOver = true;
                if (eol)
                    ++self->m_listed;
            },
            this));
        pa_threaded_mainloop_unlock(m_loop);
        return spin([&] { return m_listed == 2; }) && !m_leftOver;
    }

    bool waitForNoAggregate()
    {
        return spin([&] { return holdsNoAggregate() && !aggregateIsDefault; });
    }

private:
    void sendLoopbacksAndDefault(pa_context *c)
    {
        auto loaded = [](pa_context *, std::uint32_t index, void *ud) {
            auto *self = static_cast<Client *>(ud);
            self->m_modules.push_back(index);
            ++self->m_done;
        };
        for (const QByteArray &argument : m_loopbackArguments)
            pa_operation_unref(pa_context_load_module(c, "module-loopback", argument.constData(), loaded, this));
        static const QByteArray name = OutputDevices::aggregateUID.toUtf8();
        defaultSentAt = pa_rtclock_now();
        pa_operation_unref(pa_context_set_default_sink(
            c, name.constData(), [](pa_context *, int, void *ud) { ++static_cast<Client *>(ud)->m_done; }, this));
    }

    static void serverInfo(pa_context *, const pa_server_info *info, void *ud)
    {
        auto *self = static_cast<Client *>(ud);
        const bool isAggregate = info && info->default_sink_name
            && OutputDevices::aggregateUID == QString::fromUtf8(info->default_sink_name);
        if (isAggregate && !self->aggregateIsDefault)
            self->aggregateSeenAt = pa_rtclock_now();
        if (!isAggregate && self->aggregateIsDefault)
            self->aggregateLeftAt = pa_rtclock_now();
        self->aggregateIsDefault = isAggregate;
    }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    std::atomic<int> m_done{0};
    std::atomic<int> m_listed{0};
    std::atomic<bool> m_leftOver{false};
    bool m_afterSink = false;
    QByteArray m_sinkArguments;
    std::vector<QByteArray> m_loopbackArguments;
    std::vector<std::uint32_t> m_modules;
};

struct Figures {
    std::vector<double> values;
    int attempts = 0;
};

QByteArray summary(const Figures &f)
{
    if (f.values.empty())
        return QByteArrayLiteral("no run reached the server (of ") + QByteArray::number(f.attempts) + ')';
    std::vector<double> v = f.values;
    std::sort(v.begin(), v.end());
    return QStringLiteral("median %1 ms, min %2, max %3 (%4/%5 runs)")
        .arg(v[v.size() / 2], 6, 'f', 2)
        .arg(v.front(), 6, 'f', 2)
        .arg(v.back(), 6, 'f', 2)
        .arg(v.size())
        .arg(f.attempts)
        .toLatin1();
}

// Control+Alt+Space, as the original platform's key code and modifier mask.
constexpr std::uint32_t kSpaceKey = 49;
constexpr std::uint32_t kControlOption = 0x1800;

bool benchServer(SoundServer kind, InjectedKeys *keys)
{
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
    PulseFixture pulse(kind, devices, {QStringLiteral("set-default-sink desk")});
    if (!pulse.ok()) {
        std::printf("%s did not start: %s\n", soundServerName(kind), qPrintable(pulse.error()));
        return false;
    }
    std::printf("%s\n", soundServerName(kind));
    Client watcher(pulse.server(), true);
    Client bare(pulse.server(), false);

    // The application's model as the program wires it: its preferences in a file of their own,
    // one zone whose hot key is Control+Alt+Space.
    QTemporaryDir settings;
    SettingsPreferences preferences(settings.filePath(QStringLiteral("Orvalune.conf")));
    Zone stored(QStringLiteral("Bench"), {QStringLiteral("m0")});
    stored.hotKey = HotKeyCombo{kSpaceKey, kControlOption, QStringLiteral(" ")};
    preferences.setData(QStringLiteral("orvalune.zones.v1"), encodeZones({stored}));
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    DirectTermination termination;
    keyboard::X11HotKeyPort port;
    HotKeyCenter hotKeys(&port);
    AppModel model(hw, termination, preferences, hotKeys);
    MultiOutputController &controller = model.controller();
    spin([&] { return controller.devices().size() >= 9; });

    const auto switchedOff = [&] {
        if (controller.isActive())
            controller.deactivate();
        spin([&] { return !controller.isActive(); });
        watcher.waitForNoAggregate();
    };

    for (int members : {1, 3, 8}) {
        QStringList uids;
        for (int i = 0; i < members; ++i)
            uids << QStringLiteral("m%1").arg(i);
        model.zones().setDevices(uids, model.zones().zones().first());
        const Zone zone = model.zones().zones().first();

        Figures system, activateCall;
        for (int run = 0; run < runs; ++run) {
            watcher.waitForNoAggregate();
            watcher.aggregateSeenAt = 0;
            ++system.attempts;
            ++activateCall.attempts;
            const std::uint64_t start = pa_rtclock_now();
            controller.activateZone(zone);
            const std::uint64_t returned = pa_rtclock_now();
            // Also the controller's own word, for an activation that finishes from the event loop.
            if (spin([&] { return watcher.aggregateSeenAt != 0 && controller.isActive(); })) {
                system.values.push_back(double(watcher.aggregateSeenAt - start) / 1000.0);
                activateCall.values.push_back(double(returned - start) / 1000.0);
            }
            // Also after a miss: activating the same zone again would switch it off.
            switchedOff();
        }

        Figures pressOn, pressOff;
        int movedBeforeOff = 0; // the server had moved the default elsewhere before the second press
        for (int run = 0; keys && port.isAvailable() && run < runs; ++run) {
            watcher.waitForNoAggregate();
            watcher.aggregateSeenAt = 0;
            watcher.aggregateLeftAt = 0;
            ++pressOn.attempts;
            std::uint64_t pressed = monotonicUs(keys->press(InjectedKeys::space));
            keys->release(InjectedKeys::space);
            if (spin([&] { return watcher.aggregateSeenAt != 0 && controller.isActive(); }))
                pressOn.values.push_back(double(watcher.aggregateSeenAt - pressed) / 1000.0);
            if (!controller.isActive()) {
                switchedOff();
                continue;
            }
            // WirePlumber may move the default by itself for a moment after a sink appears.
            watcher.aggregateLeftAt = 0;
            if (!watcher.aggregateIsDefault) {
                ++movedBeforeOff;
                switchedOff();
                continue;
            }
            ++pressOff.attempts;
            pressed = monotonicUs(keys->press(InjectedKeys::space));
            keys->release(InjectedKeys::space);
            if (spin([&] { return watcher.aggregateLeftAt != 0 && !controller.isActive(); }))
                pressOff.values.push_back(double(watcher.aggregateLeftAt - pressed) / 1000.0);
            switchedOff();
        }

        Figures floor;
        int chosenByServer = 0; // the new sink became the default before the floor's switch went out
        for (int run = 0; run < runs; ++run) {
            watcher.waitForNoAggregate();
            watcher.aggregateSeenAt = 0;
            ++floor.attempts;
            std::vector<std::uint32_t> modules;
            const std::uint64_t start = pa_rtclock_now();
            bare.loadAll(members, modules, kind == SoundServer::PipeWire);
            if (spin([&] { return watcher.aggregateSeenAt != 0; })) {
                floor.values.push_back(double(watcher.aggregateSeenAt - start) / 1000.0);
                if (watcher.aggregateSeenAt < bare.defaultSentAt)
                    ++chosenByServer;
            }
            bare.unloadAll("desk", modules);
        }
        watcher.waitForNoAggregate();

        std::printf("  %d member(s), to the default seen by another client:\n", members);
        std::printf("    activateZone                     %s\n", summary(system).constData());
        std::printf("    activateZone returns after       %s\n", summary(activateCall).constData());
        if (keys && port.isAvailable()) {
            std::printf("    hot key pressed, switched on     %s\n", summary(pressOn).constData());
            std::printf("    hot key pressed, switched off    %s\n", summary(pressOff).constData());
            if (movedBeforeOff > 0)
                std::printf("      and %d run(s) left out: the server had moved the default elsewhere before the "
                            "press\n",
                            movedBeforeOff);
        } else {
            std::printf("    hot key                          no X server with XTEST\n");
        }
        std::printf("    bare libpulse floor              %s\n", summary(floor).constData());
        if (chosenByServer > 0)
            std::printf("      in %d of these runs the server made the new sink the default itself, before the "
                        "floor's switch went out\n",
                        chosenByServer);
        std::fflush(stdout);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Arguments: "PulseAudio" and/or "PipeWire" to run one server only (default both).
    XvfbServer xvfb;
    QString error;
    const bool haveX = xvfb.start(&error);
    if (haveX) {
        setenv("DISPLAY", qPrintable(xvfb.display()), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        std::printf("no Xvfb (%s): the hot-key figures are left out\n", qPrintable(error));
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        const QStringList arguments = app.arguments().mid(1);
        std::unique_ptr<InjectedKeys> keys;
        if (haveX) {
            keys = std::make_unique<InjectedKeys>(xvfb.display());
            keys->press(InjectedKeys::controlLeft);
            keys->press(InjectedKeys::altLeft);
            keys->sync();
            if (!keys->ok())
                keys.reset();
        }
        for (SoundServer server : {SoundServer::PulseAudio, SoundServer::PipeWire}) {
            if (!arguments.isEmpty()
                && !arguments.contains(QLatin1String(soundServerName(server)), Qt::CaseInsensitive))
                continue;
            if (!benchServer(server, keys.get()))
                result = 1;
        }
    }
    xvfb.stop();
    return result;
}
