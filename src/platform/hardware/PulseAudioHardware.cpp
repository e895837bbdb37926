#include "platform/hardware/PulseAudioHardware.h"

#include "audio/CoreAudioHAL.h"

#include <pulse/pulseaudio.h>

#include <QRegularExpression>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

using namespace hal;

namespace {

constexpr auto reconnectInterval = std::chrono::milliseconds(250);
constexpr auto connectTimeout = std::chrono::milliseconds(3000);

// Loop lock held for the scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop *loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

QString fromUtf8(const char *text) { return text ? QString::fromUtf8(text) : QString(); }

std::map<QString, QString> readProperties(const pa_proplist *list)
{
    std::map<QString, QString> out;
    void *state = nullptr;
    while (const char *key = pa_proplist_iterate(list, &state)) {
        if (const char *value = pa_proplist_gets(list, key))
            out.emplace(QString::fromUtf8(key), QString::fromUtf8(value));
    }
    return out;
}

template <typename Info> void fillCommon(PulseAudioHardware::Endpoint &e, const Info *info)
{
    e.index = info->index;
    e.name = fromUtf8(info->name);
    e.description = fromUtf8(info->description);
    e.driver = fromUtf8(info->driver);
    e.properties = readProperties(info->proplist);
    e.activePort = info->active_port ? fromUtf8(info->active_port->name) : QString();
    e.rate = info->sample_spec.rate;
    e.channels = info->sample_spec.channels;
    e.volume.assign(info->volume.values, info->volume.values + info->volume.channels);
    e.mute = info->mute != 0;
    e.flags = info->flags;
    e.latencyUs = info->latency;
    e.configuredLatencyUs = info->configured_latency;
    e.ownerModule = info->owner_module;
}

float scalar(std::uint32_t raw) { return std::min(1.0f, float(double(raw) / double(PA_VOLUME_NORM))); }

std::uint32_t rawVolume(float v) { return std::uint32_t(std::lround(double(v) * double(PA_VOLUME_NORM))); }

bool isVolume(const PropertyAddress &a)
{
    return a.selector == kAudioDevicePropertyVolumeScalar && a.scope == kAudioObjectPropertyScopeOutput;
}

bool isMute(const PropertyAddress &a)
{
    return a.selector == kAudioDevicePropertyMute && a.scope == kAudioObjectPropertyScopeOutput && a.element == 0;
}

} // namespace

// One pending server operation of a round trip.
struct PulseAudioHardware::Request {
    PulseAudioHardware *self = nullptr;
    Batch *batch = nullptr;
    bool ok = false;
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    AudioObjectID object = kAudioObjectUnknown;
    QString moduleName;
    QString moduleArguments;
};

struct PulseAudioHardware::Batch {
    std::atomic<int> outstanding{0};
    std::vector<pa_operation *> operations;
    std::vector<std::unique_ptr<Request>> requests;

    Request *add(PulseAudioHardware *self)
    {
        requests.push_back(std::make_unique<Request>());
        requests.back()->self = self;
        requests.back()->batch = this;
        return requests.back().get();
    }
    // Takes the operation libpulse returned; a null one failed at once.
    bool track(pa_operation *op)
    {
        if (!op)
            return false;
        operations.push_back(op);
        ++outstanding;
        return true;
    }
};

void PulseAudioHardware::successThunk(pa_context *, int success, void *userdata)
{
    auto *r = static_cast<Request *>(userdata);
    r->ok = success != 0;
    finish(r);
}

void PulseAudioHardware::finish(Request *r)
{
    // The waiter reads `outstanding` under the wait mutex, which wake() takes: no lost wake-up.
    --r->batch->outstanding;
    r->self->wake();
}

// ---------------------------------------------------------------------------------------------
// Connection

PulseAudioHardware::PulseAudioHardware(const QString &server, QObject *parent) : QObject(parent), m_server(server)
{
    m_reconnectTimer.setSingleShot(true);
    m_reconnectTimer.setInterval(reconnectInterval);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &PulseAudioHardware::connectToServer);
    m_connectWatchdog.setSingleShot(true);
    m_connectWatchdog.setInterval(connectTimeout);
    connect(&m_connectWatchdog, &QTimer::timeout, this, [this] {
        if (!m_synced)
            dropConnection();
    });

    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return;
    pa_threaded_mainloop_set_name(m_loop, "orvalune-pulse");
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
        return;
    }
    const unsigned generation = m_generation;
    connectToServer();
    // The system enumerates right after construction; give the first sync a bounded chance.
    std::unique_lock lock(m_waitMutex);
    m_waitCondition.wait_for(lock, roundTripTimeout, [&] { return m_synced || m_generation != generation; });
}

PulseAudioHardware::~PulseAudioHardware()
{
    if (!m_loop)
        return;
    {
        LoopLock lock(m_loop);
        m_shuttingDown = true;
        releaseContext();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

bool PulseAudioHardware::isConnected() const { return m_synced; }

void PulseAudioHardware::connectToServer()
{
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    if (m_shuttingDown)
        return;
    releaseContext();
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvalune");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.orvalune.Orvalune");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Orvalune", props);
    pa_proplist_free(props);
    if (!m_context) {
        m_reconnectTimer.start();
        return;
    }
    pa_context_set_state_callback(m_context, &PulseAudioHardware::contextStateThunk, this);
    const QByteArray server = m_server.toUtf8();
    // No autospawn: a missing server is waited for on our own timer, never started by us.
    if (pa_context_connect(m_context, m_server.isEmpty() ? nullptr : server.constData(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr)
        < 0) {
        releaseContext();
        ++m_generation;
        wake();
        m_reconnectTimer.start();
        return;
    }
    m_connectWatchdog.start();
}

// Main thread: gives up on a server that does not answer; the retry timer takes over.
void PulseAudioHardware::dropConnection()
{
    if (!m_loop)
        return;
    {
        LoopLock lock(m_loop);
        releaseContext();
        connectionLost();
    }
    m_connectWatchdog.stop();
    m_reconnectTimer.start();
}

// Loop locked. No callback of the old context reaches us afterwards.
void PulseAudioHardware::releaseContext()
{
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

template <typename Info, void (PulseAudioHardware::*apply)(const Info *), bool initial>
void PulseAudioHardware::infoThunk(pa_context *, const Info *info, int eol, void *userdata)
{
    auto *self = static_cast<PulseAudioHardware *>(userdata);
    if (info)
        (self->*apply)(info);
    if (initial && eol)
        self->initialListDone();
}

void PulseAudioHardware::contextStateThunk(pa_context *c, void *userdata)
{
    static_cast<PulseAudioHardware *>(userdata)->onContextState(c);
}

void PulseAudioHardware::onContextState(pa_context *c)
{
    if (c != m_context || m_shuttingDown)
        return;
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(
            c,
            [](pa_context *ctx, pa_subscription_event_type_t type, std::uint32_t index, void *ud) {
                subscribeThunk(ctx, int(type), index, ud);
            },
            this);
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE
                                                 | PA_SUBSCRIPTION_MASK_MODULE | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation *op = pa_context_subscribe(c, mask, nullptr, nullptr))
            pa_operation_unref(op);
        m_sinks.clear();
        m_sources.clear();
        m_modules.clear();
        m_initialPending = 4;
        auto listed = [](auto *op) {
            if (op)
                pa_operation_unref(op);
        };
        listed(pa_context_get_server_info(
            c, [](pa_context *, const pa_server_info *i, void *ud) {
                auto *self = static_cast<PulseAudioHardware *>(ud);
                if (i)
                    self->applyServer(i);
                self->initialListDone();
            },
            this));
        listed(pa_context_get_sink_info_list(c, infoThunk<pa_sink_info, &Self::applySink, true>, this));
        listed(pa_context_get_source_info_list(c, infoThunk<pa_source_info, &Self::applySource, true>, this));
        listed(pa_context_get_module_info_list(c, infoThunk<pa_module_info, &Self::applyModule, true>, this));
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        connectionLost();
        // Timers belong to the main thread.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_connectWatchdog.stop();
                m_reconnectTimer.start();
            },
            Qt::QueuedConnection);
        break;
    default:
        break;
    }
}

void PulseAudioHardware::initialListDone()
{
    if (m_initialPending <= 0 || --m_initialPending > 0)
        return;
    m_synced = true;
    QMetaObject::invokeMethod(this, [this] { m_connectWatchdog.stop(); }, Qt::QueuedConnection);
    wake();
    postNotify(true, true);
}

// Loop locked. What the server held is unknown now: the device list empties.
void PulseAudioHardware::connectionLost()
{
    const bool hadDevices = !m_sinks.empty() || !m_sources.empty();
    m_sinks.clear();
    m_sources.clear();
    m_modules.clear();
    m_defaultSink.clear();
    m_initialPending = 0;
    m_synced = false;
    ++m_generation;
    wake();
    if (hadDevices)
        postNotify(true, true);
}

void PulseAudioHardware::subscribeThunk(pa_context *c, int type, std::uint32_t index, void *userdata)
{
    auto *self = static_cast<PulseAudioHardware *>(userdata);
    if (c != self->m_context)
        return;
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_operation *op = nullptr;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed) {
            if (self->m_sinks.erase(index))
                self->postNotify(true, false);
            self->wake();
        } else {
            op = pa_context_get_sink_info_by_index(c, index, infoThunk<pa_sink_info, &Self::applySink, false>, self);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed) {
            if (self->m_sources.erase(index))
                self->postNotify(true, false);
            self->wake();
        } else {
            op = pa_context_get_source_info_by_index(c, index, infoThunk<pa_source_info, &Self::applySource, false>,
                                                     self);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_MODULE:
        if (removed) {
            self->m_modules.erase(index);
            self->wake();
        } else {
            op = pa_context_get_module_info(c, index, infoThunk<pa_module_info, &Self::applyModule, false>, self);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        op = pa_context_get_server_info(
            c,
            [](pa_context *, const pa_server_info *i, void *ud) {
                if (i)
                    static_cast<PulseAudioHardware *>(ud)->applyServer(i);
            },
            self);
        break;
    default:
        break;
    }
    if (op)
        pa_operation_unref(op);
}

void PulseAudioHardware::applySink(const pa_sink_info *info)
{
    Endpoint e;
    e.isSink = true;
    fillCommon(e, info);
    e.monitorSource = info->monitor_source;
    auto it = m_sinks.find(info->index);
    const bool listChanged = it == m_sinks.end() || it->second.name != e.name;
    e.id = objectID(e, it == m_sinks.end() ? nullptr : &it->second);
    m_sinks[info->index] = std::move(e);
    if (listChanged)
        postNotify(true, false);
}

void PulseAudioHardware::applySource(const pa_source_info *info)
{
    Endpoint e;
    e.isSink = false;
    fillCommon(e, info);
    auto it = m_sources.find(info->index);
    const bool listChanged = it == m_sources.end() || it->second.name != e.name;
    e.id = objectID(e, it == m_sources.end() ? nullptr : &it->second);
    m_sources[info->index] = std::move(e);
    if (listChanged)
        postNotify(true, false);
}

AudioObjectID PulseAudioHardware::objectID(const Endpoint &e, const Endpoint *previous)
{
    if (previous && previous->name == e.name)
        return previous->id;
    AudioObjectID &known = m_idsByName[{e.isSink, e.name}];
    // Two endpoints of one name at once (a server that allows it) must not share an ID.
    if (known == kAudioObjectUnknown || endpoint(known))
        known = m_nextID++;
    return known;
}

void PulseAudioHardware::applyModule(const pa_module_info *info)
{
    m_modules[info->index] = {fromUtf8(info->name), fromUtf8(info->argument)};
}

void PulseAudioHardware::applyServer(const pa_server_info *info)
{
    const QString sink = fromUtf8(info->default_sink_name);
    if (sink != m_defaultSink) {
        m_defaultSink = sink;
        postNotify(false, true);
    }
}

void PulseAudioHardware::wake()
{
    ++m_mirrorVersion;
    { std::lock_guard guard(m_waitMutex); }
    m_waitCondition.notify_all();
}

void PulseAudioHardware::postNotify(bool devices, bool defaultOutput)
{
    if (devices)
        m_devicesChanged = true;
    if (defaultOutput)
        m_defaultChanged = true;
    if (!m_notifyPending.exchange(true))
        QMetaObject::invokeMethod(this, &PulseAudioHardware::deliverNotifications, Qt::QueuedConnection);
}

void PulseAudioHardware::deliverNotifications()
{
    m_notifyPending = false;
    const bool devices = m_devicesChanged.exchange(false);
    const bool defaultOutput = m_defaultChanged.exchange(false);
    // A block may add listeners; iterate over a copy.
    const auto listeners = m_listeners;
    for (const auto &[address, block] : listeners) {
        if ((devices && address.selector == kAudioHardwarePropertyDevices)
            || (defaultOutput && address.selector == kAudioHardwarePropertyDefaultOutputDevice))
            block(1, &address);
    }
}

template <typename Issue>
bool PulseAudioHardware::roundTrip(Batch &batch, Issue issue, std::chrono::steady_clock::time_point deadline)
{
    if (!m_loop)
        return false;
    const unsigned generation = m_generation;
    {
        LoopLock lock(m_loop);
        if (!m_synced || !m_context || pa_context_get_state(m_context) != PA_CONTEXT_READY)
            return false;
        issue(m_context);
    }
    bool completed = false;
    {
        std::unique_lock lock(m_waitMutex);
        completed = m_waitCondition.wait_until(lock, deadline, [&] {
            return batch.outstanding == 0 || m_generation != generation;
        }) && batch.outstanding == 0;
    }
    {
        // Callbacks run with the loop locked, so after this none can reach the batch.
        LoopLock lock(m_loop);
        for (pa_operation *op : batch.operations) {
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        batch.operations.clear();
    }
    if (!completed && m_generation == generation)
        dropConnection(); // the server stopped answering
    return completed;
}

// ---------------------------------------------------------------------------------------------
// Property reads

const PulseAudioHardware::Endpoint *PulseAudioHardware::endpoint(AudioObjectID object) const
{
    if (object == kAudioObjectUnknown)
        return nullptr;
    for (const auto *map : {&m_sinks, &m_sources})
        for (const auto &[index, e] : *map)
            if (e.id == object)
                return &e;
    return nullptr;
}

const PulseAudioHardware::Endpoint *PulseAudioHardware::sinkByName(const QString &name) const
{
    for (const auto &[index, sink] : m_sinks)
        if (sink.name == name)
            return &sink;
    return nullptr;
}

FourCharCode PulseAudioHardware::transportCode(const Endpoint &e)
{
    auto prop = [&](const char *key) {
        auto it = e.properties.find(QString::fromLatin1(key));
        return it == e.properties.end() ? QString() : it->second.toLower();
    };
    const QString bus = prop("device.bus");
    const QString api = prop("device.api");
    if (bus == QLatin1String("bluetooth") || api == QLatin1String("bluez"))
        return fourCC("blue");
    if (bus == QLatin1String("usb"))
        return fourCC("usb ");
    if (bus == QLatin1String("thunderbolt"))
        return fourCC("thun");
    const QString route = (e.activePort + QLatin1Char(' ') + prop("device.profile.name") + QLatin1Char(' ')
                           + prop("device.profile.description"))
                              .toLower();
    if (route.contains(QLatin1String("displayport")) && !route.contains(QLatin1String("hdmi")))
        return fourCC("dprt");
    if (route.contains(QLatin1String("hdmi")))
        return fourCC("hdmi");
    const QString driver = e.driver.toLower();
    if (driver.contains(QLatin1String("raop")) || api == QLatin1String("raop") || !prop("raop.ip").isEmpty())
        return fourCC("airp");
    if (driver.contains(QLatin1String("combine")) || e.name == CoreAudioHAL::aggregateUID)
        return fourCC("grup");
    if (bus == QLatin1String("pci") || bus == QLatin1String("platform") || bus == QLatin1String("isa")
        || prop("device.form_factor") == QLatin1String("internal"))
        return fourCC("bltn");
    const QString deviceClass = prop("device.class");
    if (driver.contains(QLatin1String("null")) || driver.contains(QLatin1String("virtual"))
        || driver.contains(QLatin1String("remap")) || deviceClass == QLatin1String("abstract")
        || deviceClass == QLatin1String("filter") || prop("factory.name").contains(QLatin1String("null"))
        || prop("node.virtual") == QLatin1String("true"))
        return fourCC("virt");
    return fourCC("othr");
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const PropertyAddress &address,
                                                 std::uint32_t *outSize)
{
    if (!m_loop)
        return kAudioHardwareNotRunningError;
    LoopLock lock(m_loop);
    if (object == kAudioObjectSystemObject) {
        if (address.selector == kAudioHardwarePropertyDevices) {
            *outSize = std::uint32_t((m_sinks.size() + m_sources.size()) * sizeof(AudioObjectID));
            return 0;
        }
        if (address.selector == kAudioHardwarePropertyDefaultOutputDevice) {
            *outSize = sizeof(AudioObjectID);
            return 0;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    const Endpoint *e = endpoint(object);
    if (!e)
        return kAudioHardwareBadObjectError;
    switch (address.selector) {
    case kAudioDevicePropertyDeviceUID:
    case kAudioObjectPropertyName:
        *outSize = sizeof(StringRef);
        return 0;
    case kAudioDevicePropertyTransportType:
        *outSize = 4;
        return 0;
    case kAudioDevicePropertyStreams: {
        // One stream in the direction the endpoint plays or records.
        const bool output = address.scope == kAudioObjectPropertyScopeOutput;
        const bool global = address.scope == kAudioObjectPropertyScopeGlobal;
        *outSize = (global || output == e->isSink) ? 4u : 0u;
        return 0;
    }
    case kAudioDevicePropertyAvailableNominalSampleRates:
        *outSize = sizeof(AudioValueRange);
        return 0;
    case kAudioDevicePropertyNominalSampleRate:
        *outSize = sizeof(double);
        return 0;
    default:
        break;
    }
    if (e->isSink && isVolume(address) && address.element <= std::min<std::uint32_t>(2, e->channels)) {
        *outSize = sizeof(float);
        return 0;
    }
    if (e->isSink && isMute(address)) {
        *outSize = sizeof(std::uint32_t);
        return 0;
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const PropertyAddress &address,
                                             std::uint32_t *ioSize, void *outData)
{
    if (!m_loop)
        return kAudioHardwareNotRunningError;
    auto put = [&](const void *value, std::uint32_t size) {
        if (*ioSize < size)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, value, size);
        *ioSize = size;
        return OSStatus(0);
    };
    auto putString = [&](const QString &text) {
        if (*ioSize < sizeof(StringRef))
            return kAudioHardwareBadPropertySizeError;
        StringRef ref = new QString(text);
        std::memcpy(outData, &ref, sizeof ref);
        *ioSize = sizeof ref;
        return OSStatus(0);
    };

    LoopLock lock(m_loop);
    if (object == kAudioObjectSystemObject) {
        if (address.selector == kAudioHardwarePropertyDevices) {
            std::vector<AudioObjectID> ids;
            for (const auto *map : {&m_sinks, &m_sources})
                for (const auto &[index, e] : *map)
                    ids.push_back(e.id);
            const std::size_t count = std::min<std::size_t>(*ioSize / sizeof(AudioObjectID), ids.size());
            std::memcpy(outData, ids.data(), count * sizeof(AudioObjectID));
            *ioSize = std::uint32_t(count * sizeof(AudioObjectID));
            return 0;
        }
        if (address.selector == kAudioHardwarePropertyDefaultOutputDevice) {
            if (!m_synced)
                return kAudioHardwareNotRunningError;
            const Endpoint *sink = sinkByName(m_defaultSink);
            const AudioObjectID id = sink ? sink->id : kAudioObjectUnknown;
            return put(&id, sizeof id);
        }
        return kAudioHardwareUnknownPropertyError;
    }
    const Endpoint *e = endpoint(object);
    if (!e)
        return kAudioHardwareBadObjectError;
    switch (address.selector) {
    case kAudioDevicePropertyDeviceUID:
        return putString(e->name);
    case kAudioObjectPropertyName:
        return putString(e->description);
    case kAudioDevicePropertyTransportType: {
        const FourCharCode code = transportCode(*e);
        return put(&code, sizeof code);
    }
    case kAudioDevicePropertyAvailableNominalSampleRates: {
        // The server runs a sink at the rate it was opened with; clients cannot change it.
        const AudioValueRange range{double(e->rate), double(e->rate)};
        return put(&range, sizeof range);
    }
    case kAudioDevicePropertyNominalSampleRate: {
        const double rate = e->rate;
        return put(&rate, sizeof rate);
    }
    default:
        break;
    }
    if (e->isSink && isVolume(address) && address.element <= std::min<std::uint32_t>(2, e->channels)
        && !e->volume.empty()) {
        const float value = address.element == 0 ? scalar(*std::max_element(e->volume.begin(), e->volume.end()))
                                                 : scalar(e->volume[address.element - 1]);
        return put(&value, sizeof value);
    }
    if (e->isSink && isMute(address)) {
        const std::uint32_t value = e->mute ? 1 : 0;
        return put(&value, sizeof value);
    }
    return kAudioHardwareUnknownPropertyError;
}

bool PulseAudioHardware::hasProperty(AudioObjectID object, const PropertyAddress &address)
{
    std::uint32_t size = 0;
    return getPropertyDataSize(object, address, &size) == 0;
}

OSStatus PulseAudioHardware::isPropertySettable(AudioObjectID object, const PropertyAddress &address,
                                                bool *outSettable)
{
    std::uint32_t size = 0;
    const OSStatus status = getPropertyDataSize(object, address, &size);
    if (status != 0)
        return status;
    *outSettable = (object == kAudioObjectSystemObject && address.selector == kAudioHardwarePropertyDefaultOutputDevice)
        || (object != kAudioObjectSystemObject
            && (isVolume(address) || isMute(address)));
    return 0;
}

OSStatus PulseAudioHardware::addPropertyListenerBlock(AudioObjectID object, const PropertyAddress &address,
                                                      PropertyListenerBlock block)
{
    if (object != kAudioObjectSystemObject || !block)
        return kAudioHardwareBadObjectError;
    m_listeners.emplace_back(address, std::move(block));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Property writes

OSStatus PulseAudioHardware::setPropertyData(AudioObjectID object, const PropertyAddress &address,
                                             std::uint32_t size, const void *data)
{
    if (!m_loop || !data)
        return kAudioHardwareNotRunningError;
    Batch batch;

    if (object == kAudioObjectSystemObject) {
        if (address.selector != kAudioHardwarePropertyDefaultOutputDevice)
            return kAudioHardwareUnknownPropertyError;
        if (size != sizeof(AudioObjectID))
            return kAudioHardwareBadPropertySizeError;
        AudioObjectID id = 0;
        std::memcpy(&id, data, sizeof id);
        QByteArray name;
        {
            LoopLock lock(m_loop);
            const Endpoint *e = endpoint(id);
            if (!e || !e->isSink)
                return kAudioHardwareBadObjectError;
            name = e->name.toUtf8();
        }
        Request *set = batch.add(this);
        if (!roundTrip(batch, [&](pa_context *c) {
                batch.track(pa_context_set_default_sink(c, name.constData(), successThunk, set));
                Request *refresh = batch.add(this);
                batch.track(pa_context_get_server_info(
                    c,
                    [](pa_context *, const pa_server_info *i, void *ud) {
                        auto *r = static_cast<Request *>(ud);
                        if (i)
                            r->self->applyServer(i);
                        r->ok = i != nullptr;
                        finish(r);
                    },
                    refresh));
            }))
            return kAudioHardwareNotRunningError;
        return set->ok ? 0 : kAudioHardwareIllegalOperationError;
    }

    std::uint32_t index = 0;
    bool isSink = false;
    double rate = 0;
    std::vector<std::uint32_t> volume;
    {
        LoopLock lock(m_loop);
        const Endpoint *e = endpoint(object);
        if (!e)
            return kAudioHardwareBadObjectError;
        index = e->index;
        isSink = e->isSink;
        rate = e->rate;
        volume = e->volume;
    }

    if (address.selector == kAudioDevicePropertyNominalSampleRate) {
        if (size != sizeof(double))
            return kAudioHardwareBadPropertySizeError;
        double wanted = 0;
        std::memcpy(&wanted, data, sizeof wanted);
        // No client request changes a running sink's rate; asking for the rate it has succeeds.
        return std::abs(wanted - rate) < 0.5 ? 0 : kAudioHardwareUnsupportedOperationError;
    }
    if (!isSink)
        return kAudioHardwareUnknownPropertyError;

    auto refreshSink = [&](pa_context *c) {
        Request *refresh = batch.add(this);
        batch.track(pa_context_get_sink_info_by_index(
            c, index,
            [](pa_context *, const pa_sink_info *i, int eol, void *ud) {
                auto *r = static_cast<Request *>(ud);
                if (i)
                    r->self->applySink(i);
                if (eol)
                    finish(r);
            },
            refresh));
    };

    if (isMute(address)) {
        if (size != sizeof(std::uint32_t))
            return kAudioHardwareBadPropertySizeError;
        std::uint32_t mute = 0;
        std::memcpy(&mute, data, sizeof mute);
        Request *set = batch.add(this);
        if (!roundTrip(batch, [&](pa_context *c) {
                batch.track(pa_context_set_sink_mute_by_index(c, index, mute ? 1 : 0, successThunk, set));
                refreshSink(c);
            }))
            return kAudioHardwareNotRunningError;
        return set->ok ? 0 : kAudioHardwareIllegalOperationError;
    }

    if (isVolume(address)) {
        if (size != sizeof(float))
            return kAudioHardwareBadPropertySizeError;
        if (volume.empty() || address.element > std::min<std::size_t>(2, volume.size()))
            return kAudioHardwareUnknownPropertyError;
        float value = 0;
        std::memcpy(&value, data, sizeof value);
        if (std::isnan(value))
            return kAudio_ParamError;
        value = std::clamp(value, 0.0f, 1.0f);
        pa_cvolume cv;
        pa_cvolume_init(&cv);
        cv.channels = std::uint8_t(volume.size());
        std::copy(volume.begin(), volume.end(), cv.values);
        if (address.element == 0) {
            // Keeps the balance between channels, as the desktop's mixers do.
            if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
                pa_cvolume_set(&cv, cv.channels, rawVolume(value));
            else
                pa_cvolume_scale(&cv, rawVolume(value));
        } else {
            cv.values[address.element - 1] = rawVolume(value);
        }
        Request *set = batch.add(this);
        if (!roundTrip(batch, [&](pa_context *c) {
                batch.track(pa_context_set_sink_volume_by_index(c, index, &cv, successThunk, set));
                refreshSink(c);
            }))
            return kAudioHardwareNotRunningError;
        return set->ok ? 0 : kAudioHardwareIllegalOperationError;
    }
    return kAudioHardwareUnknownPropertyError;
}

// ---------------------------------------------------------------------------------------------
// Aggregate

bool PulseAudioHardware::isSafeSinkName(const QString &name)
{
    // Anchored as a whole: "$" alone also matches before a trailing newline.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    return plain.match(name).hasMatch();
}

QString PulseAudioHardware::quotableDescription(const QString &text)
{
    // The two servers unescape module arguments differently, so characters that need escaping
    // are replaced by look-alikes instead; control characters become spaces.
    QString out;
    out.reserve(text.size());
    for (QChar ch : text) {
        if (ch == QLatin1Char('"'))
            out += QChar(0x201D);
        else if (ch == QLatin1Char('\''))
            out += QChar(0x2019);
        else if (ch == QLatin1Char('\\'))
            out += QChar(0xFF3C);
        else if (ch.category() == QChar::Other_Control)
            out += QLatin1Char(' ');
        else
            out += ch;
    }
    return out;
}

OSStatus PulseAudioHardware::createAggregateDevice(const QVariantMap &description, AudioObjectID *outDevice)
{
    if (!outDevice)
        return kAudio_ParamError;
    *outDevice = kAudioObjectUnknown;
    if (!m_loop)
        return kAudioHardwareNotRunningError;

    const QString uid = description.value(QLatin1String(kAudioAggregateDeviceUIDKey)).toString();
    const QString name = description.value(QLatin1String(kAudioAggregateDeviceNameKey)).toString();
    const QVariantList subdevices = description.value(QLatin1String(kAudioAggregateDeviceSubDeviceListKey)).toList();
    if (!isSafeSinkName(uid) || subdevices.isEmpty())
        return kAudio_ParamError;

    struct Member {
        QString sink;
        double extraFrames = 0;
        AudioObjectID id = 0;
    };
    std::vector<Member> members;
    for (const QVariant &entry : subdevices) {
        const QVariantMap sub = entry.toMap();
        Member m;
        m.sink = sub.value(QLatin1String(kAudioSubDeviceUIDKey)).toString();
        if (!isSafeSinkName(m.sink) || m.sink == uid)
            return kAudio_ParamError;
        const double extra = sub.value(QLatin1String(kAudioSubDeviceExtraOutputLatencyKey)).toDouble();
        m.extraFrames = std::isfinite(extra) ? std::max(0.0, extra) : 0.0;
        members.push_back(m);
    }

    int channels = 0;
    double reportedMs = 0;
    std::vector<AudioObjectID> ids;
    {
        LoopLock lock(m_loop);
        if (!m_synced)
            return kAudioHardwareNotRunningError;
        if (sinkByName(uid))
            return kAudioHardwareIllegalOperationError;
        for (Member &m : members) {
            const Endpoint *sink = sinkByName(m.sink);
            if (!sink)
                return kAudioHardwareBadObjectError;
            m.id = sink->id;
            ids.push_back(m.id);
            channels = std::max<int>(channels, sink->channels);
            // A sink with a fixed latency (Bluetooth, network) cannot go below it, and a
            // loopback's target includes it.
            if (!(sink->flags & PA_SINK_DYNAMIC_LATENCY))
                reportedMs = std::max(reportedMs, double(std::max(sink->latencyUs, sink->configuredLatencyUs)) / 1000.0);
        }
    }
    channels = std::clamp(channels, 1, int(PA_CHANNELS_MAX));
    const double rate = CoreAudioHAL::commonSampleRate(*this, ids);

    double maxExtraMs = 0;
    // Delays come from a few hundred milliseconds at most; a wild value must not become a
    // loopback queue of minutes.
    constexpr double longestExtraMs = 5000;
    for (Member &m : members) {
        m.extraFrames = std::min(m.extraFrames * 1000.0 / rate, longestExtraMs); // now milliseconds
        maxExtraMs = std::max(maxExtraMs, m.extraFrames);
    }
    const double base = std::max(baseLatencyMs, std::ceil(reportedMs) + baseLatencyMs);

    const QString sinkArgs = QStringLiteral("sink_name=%1 rate=%2 channels=%3 norewinds=1 "
                                            "sink_properties='device.description=\"%4\"'")
                                 .arg(uid)
                                 .arg(qint64(rate))
                                 .arg(channels)
                                 .arg(quotableDescription(name));
    Batch batch;
    Request *nullSink = batch.add(this);
    nullSink->moduleName = QStringLiteral("module-null-sink");
    nullSink->moduleArguments = sinkArgs;
    std::vector<Request *> loopbacks;
    for (const Member &m : members) {
        Request *r = batch.add(this);
        r->moduleName = QStringLiteral("module-loopback");
        r->moduleArguments = QStringLiteral("source=%1.monitor sink=%2 latency_msec=%3 source_dont_move=true "
                                            "sink_dont_move=true")
                                 .arg(uid, m.sink)
                                 .arg(qint64(std::llround(base + maxExtraMs - m.extraFrames)));
        loopbacks.push_back(r);
    }

    auto loadThunk = [](pa_context *, std::uint32_t index, void *ud) {
        auto *r = static_cast<Request *>(ud);
        r->ok = index != PA_INVALID_INDEX;
        r->index = index;
        if (r->ok)
            r->self->m_modules[index] = {r->moduleName, r->moduleArguments};
        finish(r);
    };
    Request *sinkInfo = batch.add(this);
    Request *monitorInfo = batch.add(this);
    const QByteArray uidUtf8 = uid.toUtf8();
    const QByteArray monitorUtf8 = (uid + QStringLiteral(".monitor")).toUtf8();
    // The server handles requests in order: each loopback finds the null sink loaded, and the
    // info requests see the sink and its monitor in place.
    const bool answered = roundTrip(batch, [&](pa_context *c) {
        batch.track(pa_context_load_module(c, "module-null-sink", sinkArgs.toUtf8().constData(), loadThunk, nullSink));
        batch.track(pa_context_get_sink_info_by_name(
            c, uidUtf8.constData(),
            [](pa_context *, const pa_sink_info *i, int eol, void *ud) {
                auto *r = static_cast<Request *>(ud);
                if (i) {
                    r->self->applySink(i);
                    r->index = i->index;
                    r->object = r->self->m_sinks[i->index].id;
                    r->ownerModule = i->owner_module;
                    r->ok = true;
                }
                if (eol)
                    finish(r);
            },
            sinkInfo));
        batch.track(pa_context_get_source_info_by_name(
            c, monitorUtf8.constData(),
            [](pa_context *, const pa_source_info *i, int eol, void *ud) {
                auto *r = static_cast<Request *>(ud);
                if (i) {
                    r->self->applySource(i);
                    r->index = i->index;
                    r->ok = true;
                }
                if (eol)
                    finish(r);
            },
            monitorInfo));
        for (Request *r : loopbacks)
            batch.track(pa_context_load_module(c, "module-loopback", r->moduleArguments.toUtf8().constData(),
                                               loadThunk, r));
    });

    // The sink found by name must be the one just loaded: while an earlier one is still on its
    // way out, the server gives the new sink another name and the loopbacks the old monitor.
    const bool complete = answered && nullSink->ok && sinkInfo->ok && sinkInfo->ownerModule == nullSink->index
        && std::all_of(loopbacks.begin(), loopbacks.end(), [](const Request *r) { return r->ok; });
    if (complete) {
        *outDevice = sinkInfo->object;
        return 0;
    }
    // Leave nothing half-built behind when the server still listens.
    if (answered) {
        std::vector<std::uint32_t> loaded;
        for (const Request *r : loopbacks)
            if (r->ok)
                loaded.push_back(r->index);
        const bool ours = sinkInfo->ok && sinkInfo->ownerModule == nullSink->index;
        unloadModules(loaded, nullSink->ok ? nullSink->index : PA_INVALID_INDEX,
                      ours ? sinkInfo->index : PA_INVALID_INDEX,
                      ours && monitorInfo->ok ? monitorInfo->index : PA_INVALID_INDEX);
    }
    return answered ? kAudioHardwareIllegalOperationError : kAudioHardwareNotRunningError;
}

OSStatus PulseAudioHardware::unloadModules(const std::vector<std::uint32_t> &loopbacks, std::uint32_t sinkModule,
                                           std::uint32_t sinkIndex, std::uint32_t monitorIndex)
{
    const auto deadline = std::chrono::steady_clock::now() + roundTripTimeout;
    Batch batch;
    std::vector<Request *> requests;
    for (std::uint32_t index : loopbacks) {
        requests.push_back(batch.add(this));
        requests.back()->index = index;
    }
    if (sinkModule != PA_INVALID_INDEX) {
        requests.push_back(batch.add(this));
        requests.back()->index = sinkModule;
    }
    // Loopbacks first: unloading the sink first would move their streams elsewhere for a moment.
    if (!roundTrip(
            batch,
            [&](pa_context *c) {
                for (Request *r : requests)
                    batch.track(pa_context_unload_module(c, r->index, successThunk, r));
            },
            deadline))
        return kAudioHardwareNotRunningError;

    // The server acknowledges an unload before it carries it out. Wait for the removals to be
    // announced, so that the caller can build anew under the same sink name at once.
    const bool gone = waitForMirror(
        [&] {
            if (sinkIndex != PA_INVALID_INDEX && m_sinks.count(sinkIndex))
                return false;
            if (monitorIndex != PA_INVALID_INDEX && m_sources.count(monitorIndex))
                return false;
            return std::none_of(requests.begin(), requests.end(),
                                [&](const Request *r) { return r->ok && m_modules.count(r->index); });
        },
        deadline);
    const bool all = std::all_of(requests.begin(), requests.end(), [](const Request *r) { return r->ok; });
    return gone && all ? 0 : kAudioHardwareIllegalOperationError;
}

bool PulseAudioHardware::waitForMirror(const std::function<bool()> &settled,
                                       std::chrono::steady_clock::time_point deadline)
{
    const unsigned generation = m_generation;
    while (true) {
        const unsigned version = m_mirrorVersion;
        {
            LoopLock lock(m_loop);
            if (settled())
                return true;
        }
        std::unique_lock lock(m_waitMutex);
        if (!m_waitCondition.wait_until(lock, deadline,
                                        [&] { return m_mirrorVersion != version || m_generation != generation; })
            || m_generation != generation)
            return false;
    }
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID device)
{
    if (!m_loop)
        return kAudioHardwareNotRunningError;
    std::vector<std::uint32_t> loopbacks; // found by their arguments, also those of a crashed run
    std::uint32_t owner = PA_INVALID_INDEX;
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    std::uint32_t monitor = PA_INVALID_INDEX;
    {
        LoopLock lock(m_loop);
        if (!m_synced)
            return kAudioHardwareNotRunningError;
        const Endpoint *e = endpoint(device);
        // Only the system's own aggregate is ours to remove; other sinks are the user's.
        if (!e || !e->isSink || e->name != CoreAudioHAL::aggregateUID)
            return kAudioHardwareBadObjectError;
        auto module = m_modules.find(e->ownerModule);
        if (module == m_modules.end() || module->second.name != QLatin1String("module-null-sink"))
            return kAudioHardwareIllegalOperationError;
        const QString sourceArgument = QStringLiteral("source=%1.monitor").arg(e->name);
        for (const auto &[index, m] : m_modules) {
            if (m.name == QLatin1String("module-loopback")
                && m.arguments.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(sourceArgument))
                loopbacks.push_back(index);
        }
        owner = e->ownerModule;
        sinkIndex = e->index;
        monitor = e->monitorSource;
    }
    return unloadModules(loopbacks, owner, sinkIndex, monitor);
}
