#include "platform/engine/PulseLevelMonitor.h"

#include "platform/pulse/PulseConnection.h"

#include <QHash>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

using pulse::Locked;
using pulse::LoopLock;

namespace {

constexpr pa_sample_spec kPeakSpec{PA_SAMPLE_FLOAT32NE, PulseLevelMonitor::kRate, 1};
constexpr float kSilence = 1e-4f;

} // namespace

class PulseLevelMonitor::WatchHandle final : public Watch {
public:
    WatchHandle(PulseLevelMonitor *owner, QSet<QString> devices, PeakHandler onPeak)
        : monitor(owner),
          uids(std::move(devices)),
          handler(std::move(onPeak))
    {
    }
    ~WatchHandle() override
    {
        if (monitor)
            monitor->unwatch(this);
    }

    PulseLevelMonitor *monitor;
    const QSet<QString> uids;
    const PeakHandler handler;
};

// The streams and what they read, shared with the loop thread's callbacks: every member function
// takes the proof that the loop is locked.
class PulseLevelMonitor::State {
public:
    State(PulseLevelMonitor *owner, QString server)
        : m_owner(owner),
          m_connection(std::move(server), pulse::PulseConnection::Reconnect::automatically)
    {
        m_connection.onReady = [this](const Locked &held, pa_context *c) { ready(held, c); };
        m_connection.onLost = [this](const Locked &held) { lost(held); };
    }

    ~State()
    {
        if (m_connection.hasLoop()) {
            LoopLock held = m_connection.lock();
            m_wanted.clear();
            prune(held);
        }
        m_connection.close();
    }

    bool hasLoop() const { return m_connection.hasLoop(); }
    LoopLock lock() const { return m_connection.lock(); }

    // Main thread: connects at the first watch, and keeps the connection from then on.
    void startOnce()
    {
        if (!std::exchange(m_started, true))
            m_connection.start();
    }

    // Streams for exactly these devices; those that ended are let go.
    void want(const Locked &held, std::set<QString> uids)
    {
        m_wanted = std::move(uids);
        prune(held);
        openMissing(held);
    }

    // The peaks read since the last call.
    std::map<QString, float> takePeaks(const Locked &)
    {
        m_deliveryPending = false;
        return std::exchange(m_peaks, {});
    }

    QStringList recording(const Locked &) const
    {
        QStringList out;
        for (const auto &[uid, meter] : m_meters)
            if (!meter->ended && pa_stream_get_state(meter->stream.get()) == PA_STREAM_READY)
                out << uid;
        return out;
    }

private:
    struct Meter {
        State *state = nullptr;
        QString uid;
        pulse::Stream stream;
        bool ended = false;
        bool silent = false; // the last peak told was silence
    };

    void ready(const Locked &held, pa_context *c)
    {
        // A sink that appears (re-plugged, or a member the server made anew) is tried again.
        pa_context_set_subscribe_callback(
            c,
            [](pa_context *, pa_subscription_event_type_t type, std::uint32_t, void *self) {
                if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW)
                    return;
                auto *state = static_cast<State *>(self);
                state->m_refused.clear();
                state->scheduleSync(Locked::inCallback());
            },
            this);
        pulse::detach(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr));
        m_refused.clear();
        openMissing(held);
        m_connection.setSettled(held);
    }

    void lost(const Locked &held)
    {
        // The streams went with their context; their devices are silent until it is back.
        for (const auto &[uid, meter] : m_meters)
            report(held, uid, 0.0f);
        for (auto &[uid, meter] : m_meters)
            release(held, *meter, false);
        m_meters.clear();
    }

    void openMissing(const Locked &held)
    {
        pa_context *c = m_connection.context(held);
        if (!c)
            return;
        for (const QString &uid : m_wanted)
            if (!m_meters.count(uid) && !m_refused.count(uid))
                open(held, c, uid);
    }

    void open(const Locked &held, pa_context *c, const QString &uid)
    {
        // The desktop's mixers list it with the application's own name and icon, as a level
        // meter rather than as a recording.
        pulse::Proplist props(pa_proplist_new());
        pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "Orvalune");
        pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, "org.orvalune.Orvalune");
        pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ICON_NAME, "org.orvalune.Orvalune");
        pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "filter");
        auto meter = std::make_unique<Meter>();
        meter->state = this;
        meter->uid = uid;
        meter->stream.reset(pa_stream_new_with_proplist(c, "Pegel", &kPeakSpec, nullptr, props.get()));
        if (!meter->stream)
            return;
        pa_stream *stream = meter->stream.get();
        pa_stream_set_read_callback(
            stream,
            [](pa_stream *s, std::size_t, void *m) {
                static_cast<Meter *>(m)->state->read(s, static_cast<Meter *>(m));
            },
            meter.get());
        pa_stream_set_state_callback(
            stream,
            [](pa_stream *s, void *m) { static_cast<Meter *>(m)->state->stateChanged(s, static_cast<Meter *>(m)); },
            meter.get());
        pa_buffer_attr attr;
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(-1);
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = sizeof(float); // one peak a fragment
        const auto flags = pa_stream_flags_t(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE
                                             | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        const QByteArray source = (uid + QStringLiteral(".monitor")).toUtf8();
        if (pa_stream_connect_record(stream, source.constData(), &attr, flags) < 0) {
            release(held, *meter, false);
            m_refused.insert(uid);
            return;
        }
        m_meters.emplace(uid, std::move(meter));
    }

    void read(pa_stream *s, Meter *meter)
    {
        const Locked &held = Locked::inCallback();
        float peak = -1.0f;
        while (pa_stream_readable_size(s) > 0) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0)
                return;
            if (bytes == 0)
                break;
            if (data) {
                const auto *values = static_cast<const float *>(data);
                for (std::size_t i = 0; i < bytes / sizeof(float); ++i)
                    if (std::isfinite(values[i]))
                        peak = std::max(peak, std::min(std::abs(values[i]), 1.0f));
            } else {
                peak = std::max(peak, 0.0f); // a hole: nothing was played
            }
            pa_stream_drop(s);
        }
        if (peak < 0.0f || meter->ended)
            return;
        // Below -80 dBFS nothing is heard; a silence already told wakes nobody again.
        if (peak < kSilence)
            peak = 0.0f;
        if (peak == 0.0f && std::exchange(meter->silent, true))
            return;
        meter->silent = peak == 0.0f;
        report(held, meter->uid, peak);
    }

    void stateChanged(pa_stream *s, Meter *meter)
    {
        const Locked &held = Locked::inCallback();
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || meter->ended)
            return;
        // The sink went away, or never was: silent from now on, and not asked for again until a
        // source appears. The stream is let go outside its own callback.
        meter->ended = true;
        m_refused.insert(meter->uid);
        report(held, meter->uid, 0.0f);
        scheduleSync(held);
    }

    void report(const Locked &, const QString &uid, float peak)
    {
        float &pending = m_peaks.try_emplace(uid, peak).first->second;
        pending = std::max(pending, peak);
        if (!std::exchange(m_deliveryPending, true))
            QMetaObject::invokeMethod(m_owner, &PulseLevelMonitor::deliverSoon, Qt::QueuedConnection);
    }

    void scheduleSync(const Locked &)
    {
        QMetaObject::invokeMethod(m_owner, &PulseLevelMonitor::sync, Qt::QueuedConnection);
    }

    // Lets go of streams that ended or are no longer wanted.
    void prune(const Locked &held)
    {
        for (auto it = m_meters.begin(); it != m_meters.end();) {
            if (it->second->ended || !m_wanted.count(it->first)) {
                release(held, *it->second, !it->second->ended);
                it = m_meters.erase(it);
            } else {
                ++it;
            }
        }
    }

    void release(const Locked &, Meter &meter, bool disconnect)
    {
        pa_stream *stream = meter.stream.get();
        if (!stream)
            return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (disconnect && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            pa_stream_disconnect(stream);
        meter.stream.reset();
    }

    PulseLevelMonitor *m_owner;
    pulse::PulseConnection m_connection;
    bool m_started = false; // main thread

    // Guarded by the loop's lock.
    std::set<QString> m_wanted;
    std::set<QString> m_refused; // no such source the last time; tried again when one appears
    std::map<QString, std::unique_ptr<Meter>> m_meters;
    std::map<QString, float> m_peaks;
    bool m_deliveryPending = false;
};

PulseLevelMonitor::PulseLevelMonitor(QString server, QObject *parent)
    : QObject(parent),
      d(std::make_unique<State>(this, std::move(server)))
{
    // One delivery a fragment's time gathers the peaks of every device, however many there are.
    m_delivery.setSingleShot(true);
    m_delivery.setInterval(int(1000 / kRate));
    connect(&m_delivery, &QTimer::timeout, this, &PulseLevelMonitor::deliver);
}

PulseLevelMonitor::~PulseLevelMonitor()
{
    for (WatchHandle *watch : m_watches)
        watch->monitor = nullptr;
    d.reset();
}

std::unique_ptr<levels::LevelMonitor::Watch> PulseLevelMonitor::watch(const QStringList &uids, PeakHandler handler)
{
    auto watch = std::make_unique<WatchHandle>(this, QSet<QString>(uids.begin(), uids.end()), std::move(handler));
    m_watches.push_back(watch.get());
    if (d->hasLoop()) {
        d->startOnce();
        sync();
    }
    return watch;
}

void PulseLevelMonitor::unwatch(WatchHandle *watch)
{
    m_watches.erase(std::remove(m_watches.begin(), m_watches.end(), watch), m_watches.end());
    if (d && d->hasLoop())
        sync();
}

QStringList PulseLevelMonitor::recording() const
{
    if (!d->hasLoop())
        return {};
    return d->recording(d->lock());
}

void PulseLevelMonitor::sync()
{
    std::set<QString> wanted;
    for (const WatchHandle *watch : m_watches)
        wanted.insert(watch->uids.begin(), watch->uids.end());
    d->want(d->lock(), std::move(wanted));
}

void PulseLevelMonitor::deliverSoon()
{
    if (!m_delivery.isActive())
        m_delivery.start();
}

void PulseLevelMonitor::deliver()
{
    const std::map<QString, float> peaks = d->takePeaks(d->lock());
    // A handler may end any watch, its own included.
    const std::vector<WatchHandle *> watches = m_watches;
    for (const auto &[uid, peak] : peaks) {
        for (WatchHandle *watch : watches)
            if (std::find(m_watches.begin(), m_watches.end(), watch) != m_watches.end() && watch->uids.contains(uid))
                watch->handler(uid, peak);
    }
}
