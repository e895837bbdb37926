#include "platform/hardware/PulseAudioHardware.h"

#include "platform/hardware/DeviceKind.h"
#include "platform/hardware/MultiOutputPlan.h"
#include "platform/hardware/PropertyAnswers.h"

#include <pulse/pulseaudio.h>

#include <QThread>
#include <QTimer>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

using namespace hal;
using pulse::Clock;
using pulse::Endpoint;
using pulse::Locked;
using pulse::LoopLock;
using pulse::ServerMirror;

namespace {

// libpulse leaves a string it does not have as a null pointer; it becomes an empty QString here,
// so the readers below need no check of their own.
QString fromUtf8(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

std::map<QString, QString> readProperties(const pa_proplist *list)
{
    std::map<QString, QString> out;
    // The iteration keeps its place in this pointer and has to start from null.
    void *state = nullptr;
    while (const char *key = pa_proplist_iterate(list, &state)) {
        // Properties may hold binary data, for which the text look-up gives null; such entries are
        // left out of the map.
        if (const char *value = pa_proplist_gets(list, key))
            out.emplace(QString::fromUtf8(key), QString::fromUtf8(value));
    }
    return out;
}

// The sink and source records of libpulse share field names but no base type, so a template reads
// what both have and the two overloads below add the rest. Everything is copied, because
// libpulse's record lives only as long as the callback it was handed to.
template <typename Info>
Endpoint endpointFrom(const Info *info, bool isSink)
{
    Endpoint e;
    e.isSink = isSink;
    e.index = info->index;
    e.name = fromUtf8(info->name);
    e.description = fromUtf8(info->description);
    e.driver = fromUtf8(info->driver);
    e.properties = readProperties(info->proplist);
    // A device without ports has no active one; its port name and type then keep their defaults.
    if (info->active_port) {
        e.activePort = fromUtf8(info->active_port->name);
        e.activePortType = info->active_port->type;
    }
    for (std::uint32_t i = 0; i < info->n_ports; ++i)
        if (info->ports && info->ports[i])
            e.ports << fromUtf8(info->ports[i]->name);
    e.rate = info->sample_spec.rate;
    e.channels = info->sample_spec.channels;
    // The server's array has room for the largest channel count, and only its first entries count.
    // Copying just those makes the vector's length the channel count that volume writes rely on:
    // two entries for stereo, one for mono.
    e.volume.assign(info->volume.values, info->volume.values + info->volume.channels);
    e.mute = info->mute != 0;
    e.latencyUs = info->latency;
    e.configuredLatencyUs = info->configured_latency;
    e.ownerModule = info->owner_module;
    return e;
}

// Adds what the classification and the multi-output need of a sink: its card, whether its latency
// is fixed, the network flag, and the monitor source that creation waits for and removal watches.
Endpoint endpointFrom(const pa_sink_info *info)
{
    Endpoint e = endpointFrom(info, true);
    e.card = info->card;
    e.dynamicLatency = info->flags & PA_SINK_DYNAMIC_LATENCY;
    e.network = info->flags & PA_SINK_NETWORK;
    e.monitorSource = info->monitor_source;
    return e;
}

Endpoint endpointFrom(const pa_source_info *info)
{
    Endpoint e = endpointFrom(info, false);
    e.dynamicLatency = info->flags & PA_SOURCE_DYNAMIC_LATENCY;
    e.network = info->flags & PA_SOURCE_NETWORK;
    e.card = info->card;
    return e;
}

} // namespace

// One exchange with the server. Its reply may come after the wait for it ended.
struct PulseAudioHardware::Request {
    // The kind decides what a reply that comes too late undoes: a load is unloaded, a changed
    // default is put back, a plain request stays as it landed.
    enum class Kind { plain, load, setDefault };
    PulseAudioHardware *self = nullptr;
    Kind kind = Kind::plain;
    // Also set when the request could not be sent at all, so that no wait is spent on it; ok then
    // stays false.
    bool replied = false;
    bool ok = false;
    std::uint32_t index = pulse::noIndex;
    // Set by await when it gives up; reply then hands the request to lateReply.
    bool abandoned = false;
    QString defaultBefore; // setDefault: what to put back should the reply come too late
};

// ---------------------------------------------------------------------------------------------
// Connection and mirror

PulseAudioHardware::PulseAudioHardware(QString aggregateUID, const QString &server, QObject *parent)
    : PulseAudioHardware(std::move(aggregateUID), FirstListing::waited, server, parent)
{
}

// The callbacks are set before either start, since the loop's thread may call them from then on.
// With no loop the object stays usable, and its calls answer that the server is not running.
PulseAudioHardware::PulseAudioHardware(QString aggregateUID, FirstListing first, const QString &server, QObject *parent)
    : QObject(parent),
      m_connection(server, pulse::PulseConnection::Reconnect::automatically),
      m_aggregateUID(std::move(aggregateUID))
{
    // One thread, so that begun operations run one after another; a removal and the creation that
    // follows it cannot overlap.
    m_builder.setMaxThreadCount(1);
    m_connection.onReady = [this](const Locked &held, pa_context *c) { onReady(held, c); };
    m_connection.onLost = [this](const Locked &held) { onLost(held); };
    if (!m_connection.hasLoop())
        return;
    if (first == FirstListing::inBackground) {
        // Set before the start, so that a read made right after construction already reports
        // connecting rather than unreachable.
        m_connecting = true;
        // As long as the wait would have been: a server that takes longer counts as not reachable
        // until it has listed.
        QTimer::singleShot(roundTripTimeout, this, [this] {
            auto held = m_connection.lock();
            endConnecting(held);
        });
        m_connection.start();
        return;
    }
    m_connection.start();
    // The system enumerates right after construction; give the first sync a bounded chance.
    auto held = m_connection.lock();
    const unsigned generation = m_connection.generation(held);
    // Ends at the sync, at a change of generation or at the deadline, whichever comes first. The
    // result is not used: a server that lists later is taken in by onReady and listed all the
    // same.
    m_connection.waitUntil(held, Clock::now() + roundTripTimeout,
                           [&] { return m_synced || m_connection.generation(held) != generation; });
}

PulseAudioHardware::~PulseAudioHardware()
{
    // The order matters: the builder's work uses this object and the connection, so it finishes
    // first. Members still held muted are then released while the connection is up, as otherwise
    // they would stay silent after the process has ended. Only then is the connection closed.
    m_builder.waitForDone();
    if (m_connection.hasLoop()) {
        auto held = m_connection.lock();
        releaseHeldNow(held, Clock::now() + roundTripTimeout);
    }
    m_connection.close();
}

// Null until the first listing is complete, even on a live connection, so that building and
// removing a multi-output do not judge by a half-filled mirror.
pa_context *PulseAudioHardware::readyContext(const Locked &held) const
{
    return m_synced && m_connection.isAnswering(held) ? m_connection.context(held) : nullptr;
}

void PulseAudioHardware::onReady(const Locked &held, pa_context *c)
{
    // Subscribing comes before the listings: a device that appears or goes while they are under
    // way is then announced instead of being missed.
    pa_context_set_subscribe_callback(
        c,
        [](pa_context *ctx, pa_subscription_event_type_t type, std::uint32_t index, void *self) {
            static_cast<PulseAudioHardware *>(self)->onEvent(Locked::inCallback(), ctx, int(type), index);
        },
        this);
    const auto mask =
        pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_MODULE
                               | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
    pulse::detach(pa_context_subscribe(c, mask, nullptr, nullptr));
    mirror(held).clear();
    // One for each listing requested below. listed counts down once per finished listing, and the
    // sync waits for the last, so this number and the requests made with the initial flag have to
    // change together.
    m_listingsPending = 5;
    pulse::detach(pa_context_get_card_info_list(c, infoReply<pa_card_info, true>, this));
    // Part of the first sync because it also tells whether the server is PipeWire, which building
    // a multi-output and setting the default depend on.
    pulse::detach(pa_context_get_server_info(c, serverReply<true>, this));
    pulse::detach(pa_context_get_sink_info_list(c, infoReply<pa_sink_info, true>, this));
    pulse::detach(pa_context_get_source_info_list(c, infoReply<pa_source_info, true>, this));
    pulse::detach(pa_context_get_module_info_list(c, infoReply<pa_module_info, true>, this));
}

ServerMirror::Changes PulseAudioHardware::take(const Locked &held, const pa_sink_info *info)
{
    // The server now announces the sink as audible, so an unmute sent by releaseHeld has arrived,
    // and the mirror's mute state can be relied on again when a write is compared with it.
    if (!info->mute && !m_unmuting.empty())
        m_unmuting.erase(fromUtf8(info->name));
    Endpoint e = endpointFrom(info);
    // A tunnel learns its remote device's name only once connected, after it was listed: a
    // renamed device is a change of the list that shows it.
    const Endpoint *before = mirror(held).sink(info->index);
    // Worked out before put, as the pointer leads to the mirror's entry that put may replace.
    // Index and name both have to match for the new description to count as a renaming.
    const bool renamed = before && before->name == e.name && before->description != e.description;
    ServerMirror::Changes changes = mirror(held).put(std::move(e));
    changes.devices |= renamed;
    return changes;
}

ServerMirror::Changes PulseAudioHardware::take(const Locked &held, const pa_source_info *info)
{
    return mirror(held).put(endpointFrom(info));
}

// Modules are no part of the device list, so no change is reported. The caller passes the empty
// result to changed all the same, and that wakes the waits.
ServerMirror::Changes PulseAudioHardware::take(const Locked &held, const pa_module_info *info)
{
    mirror(held).putModule(info->index, {fromUtf8(info->name), fromUtf8(info->argument)});
    return {};
}

ServerMirror::Changes PulseAudioHardware::take(const Locked &held, const pa_card_info *info)
{
    mirror(held).putCard(info->index, readProperties(info->proplist));
    return {};
}

// One reply of a listing or look-up; the end of a first listing counts towards the sync.
template <typename Info, bool initial>
void PulseAudioHardware::infoReply(pa_context *, const Info *info, int eol, void *self)
{
    auto *hw = static_cast<PulseAudioHardware *>(self);
    const Locked &held = Locked::inCallback();
    // The call that ends a list carries no record, nor does a look-up of something already gone;
    // the mirror then stays as it is.
    if (info)
        hw->changed(held, hw->take(held, info));
    // The value is positive at the end of a list and negative on failure. Both count, so that one
    // refused listing does not hold up the sync for good.
    if (initial && eol)
        hw->listed(held);
}

template <bool initial>
void PulseAudioHardware::serverReply(pa_context *, const pa_server_info *info, void *self)
{
    auto *hw = static_cast<PulseAudioHardware *>(self);
    const Locked &held = Locked::inCallback();
    if (info) {
        // PipeWire's pulse server names itself in a form like "PulseAudio (on PipeWire 0.3.65)",
        // so the name is searched rather than compared.
        hw->m_onPipeWire = fromUtf8(info->server_name).contains(QLatin1String("PipeWire"));
        hw->changed(held, hw->mirror(held).setDefaultSink(fromUtf8(info->default_sink_name)));
    }
    // Counted even when no record came, for the same reason as a failed listing in infoReply.
    if (initial)
        hw->listed(held);
}

void PulseAudioHardware::listed(const Locked &held)
{
    // With five listings pending the first four calls end here and the fifth goes on. A count
    // already at zero is not taken below it.
    if (m_listingsPending <= 0 || --m_listingsPending > 0)
        return;
    // The leftovers are looked up in the mirror, so this has to wait for the full listing.
    // Clearing the flag in the same step makes the removal happen once for the loads given up on.
    if (std::exchange(m_loadsAbandoned, false))
        removeLeftovers(held);
    // Members that were held muted when an earlier connection broke are still noted in m_held;
    // this is the first moment they can be unmuted on the new one.
    releaseHeld(held);
    setSynced(held, true);
    m_connection.setSettled(held);
    // Reports both kinds of change whatever the listings brought, because changed kept quiet while
    // they were pending. The count is zero by now, so this call does get through.
    changed(held, {true, true});
}

void PulseAudioHardware::setSynced(const Locked &, bool synced)
{
    // Only a real change of state is noted, so repeated losses do not tell the listeners again.
    // The note is delivered by the next call of changed, which the callers make themselves.
    if (m_synced.exchange(synced) != synced)
        m_reachabilityChanged = true;
    if (synced)
        m_connecting = false;
}

void PulseAudioHardware::endConnecting(const Locked &held)
{
    // Reached from the start's timer and from a lost connection. The exchange lets just the first
    // one report, and a sync in the meantime has already cleared the flag, so the timer then does
    // nothing.
    if (!m_connecting.exchange(false) || m_synced)
        return;
    m_reachabilityChanged = true;
    changed(held, {});
}

// What a load given up on left on the server: nobody owns it, as its creation failed.
void PulseAudioHardware::removeLeftovers(const Locked &held)
{
    // The loopbacks are found by the monitor they record from and go first in the list, the null
    // sink's module last. A sink of the same name is only removed when a null-sink module owns it.
    const ServerMirror &m = mirror(held);
    std::vector<std::uint32_t> modules = m.loopbacksFrom(m_aggregateUID + QStringLiteral(".monitor"));
    if (const Endpoint *sink = m.sinkByName(m_aggregateUID)) {
        auto module = m.modules().find(sink->ownerModule);
        if (module != m.modules().end() && module->second.name == QLatin1String("module-null-sink"))
            modules.push_back(sink->ownerModule);
    }
    if (!modules.empty())
        qCWarning(lcPulse, "removing %zu module(s) that a load given up on left behind", modules.size());
    unloadSoon(held, modules);
}

void PulseAudioHardware::onLost(const Locked &held)
{
    setSynced(held, false);
    // A first connection that failed ends the start as the wait for it would have.
    endConnecting(held);
    // Has to be zero before changed is called below, or the emptied device list would be held back
    // as part of a listing.
    m_listingsPending = 0;
    // No callback of the old context comes any more. Loads it was still waiting for may be
    // carried out by the server all the same.
    for (const RequestPtr &r : m_requests)
        if (r->kind == Request::Kind::load && !r->replied)
            m_loadsAbandoned = true;
    // Calls still waiting keep their own references to these requests. They are woken by changed
    // below and see by the generation that no reply will come.
    m_requests.clear();
    m_builtMembers.clear();
    // Only the timer goes. The list of held members stays, and listed releases them once a new
    // connection has listed.
    cancelHoldTimer(held);
    changed(held, mirror(held).clear());
}

void PulseAudioHardware::onEvent(const Locked &held, pa_context *c, int type, std::uint32_t index)
{
    // An event of a context that has since been replaced carries indexes that mean nothing on the
    // current one.
    if (c != m_connection.context(held))
        return;
    // The event's type packs two values into one number: what kind of object it concerns, and
    // whether that object is new, changed or removed.
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pulse::Operation op;
    // New and changed objects are treated alike: the event carries only an index, so the whole
    // record is asked for and replaces the mirror's. A removal needs no question and is applied at
    // once.
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed)
            changed(held, mirror(held).remove(true, index));
        else
            op.reset(pa_context_get_sink_info_by_index(c, index, infoReply<pa_sink_info, false>, this));
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed)
            changed(held, mirror(held).remove(false, index));
        else
            op.reset(pa_context_get_source_info_by_index(c, index, infoReply<pa_source_info, false>, this));
        break;
    case PA_SUBSCRIPTION_EVENT_MODULE:
        if (removed) {
            mirror(held).removeModule(index);
            // No listener is told of a module, but unload may be waiting for just this removal, so
            // the waits are woken.
            changed(held, {});
        } else {
            op.reset(pa_context_get_module_info(c, index, infoReply<pa_module_info, false>, this));
        }
        break;
    case PA_SUBSCRIPTION_EVENT_CARD:
        if (removed)
            mirror(held).removeCard(index);
        else
            op.reset(pa_context_get_card_info_by_index(c, index, infoReply<pa_card_info, false>, this));
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        op.reset(pa_context_get_server_info(c, serverReply<false>, this));
        break;
    default:
        break;
    }
}

// Wakes the waits, and schedules listener delivery on the main thread.
void PulseAudioHardware::changed(const Locked &held, ServerMirror::Changes changes)
{
    // Signalled even when nothing is reported as changed, since waits also look at modules and at
    // the state of the connection.
    m_connection.signal(held);
    // The flags stay set until they are delivered, so a change noted during a first listing is not
    // lost, only told later.
    if (changes.devices)
        m_devicesChanged = true;
    if (changes.defaultOutput)
        m_defaultChanged = true;
    // Not during a first listing: a listener would read while the rest of a list of hundreds
    // of devices is still taken in under the loop's lock, and wait for it. The end of the
    // listing tells all at once.
    const bool told = (changes.devices || changes.defaultOutput) && m_listingsPending == 0;
    // The exchange queues one delivery for any number of changes that arrive before the main
    // thread gets to it.
    if ((told || m_reachabilityChanged) && !m_notifyPending.exchange(true))
        QMetaObject::invokeMethod(this, &PulseAudioHardware::deliverNotifications, Qt::QueuedConnection);
}

void PulseAudioHardware::deliverNotifications()
{
    // Cleared before the flags are read: a change that comes in between queues a further delivery.
    // In the opposite order it could set its flag after the read and find a delivery still marked
    // as pending, and nobody would be told.
    m_notifyPending = false;
    const bool devices = m_devicesChanged.exchange(false);
    const bool defaultOutput = m_defaultChanged.exchange(false);
    const bool reachability = m_reachabilityChanged.exchange(false);
    // A block may add listeners; iterate over a copy.
    const auto listeners = m_listeners;
    for (const auto &[address, block] : listeners) {
        if ((devices && address.selector == kAudioHardwarePropertyDevices)
            || (defaultOutput && address.selector == kAudioHardwarePropertyDefaultOutputDevice)
            || (reachability && address.selector == kAudioHardwarePropertyServerIsReachable))
            block(1, &address);
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips

PulseAudioHardware::RequestPtr PulseAudioHardware::issue(const Locked &held, const Issue &start)
{
    // Shared between the caller and m_requests, because the server's callback only gets a bare
    // pointer. The list keeps the request alive until its reply, even after the caller has given
    // up and gone.
    auto request = std::make_shared<Request>();
    request->self = this;
    pa_context *c = m_connection.context(held);
    pulse::Operation op(c ? start(c, request.get()) : nullptr);
    if (!op) {
        // With ok still false, await returns at once and the caller sees a refusal instead of
        // waiting for its deadline.
        request->replied = true; // refused at once
        return request;
    }
    // In time although the request is already sent: the callback needs the loop's lock, which is
    // held here.
    m_requests.push_back(request);
    return request;
}

void PulseAudioHardware::reply(Request *request, bool ok, std::uint32_t index)
{
    const Locked &held = Locked::inCallback();
    request->replied = true;
    request->ok = ok;
    request->index = index;
    auto it =
        std::find_if(m_requests.begin(), m_requests.end(), [&](const RequestPtr &r) { return r.get() == request; });
    if (it == m_requests.end())
        return;
    // The list may hold the last reference when nobody waits any more; this one keeps the request
    // valid until the end of the function.
    const RequestPtr keep = *it;
    m_requests.erase(it);
    if (request->abandoned) {
        if (pa_context *c = m_connection.context(held))
            lateReply(held, c, *request);
    }
    m_connection.signal(held);
}

// Nobody waits for this reply any more: undo what it did, since the caller took it as failed.
void PulseAudioHardware::lateReply(const Locked &held, pa_context *c, const Request &request)
{
    // A request that failed left nothing to undo.
    if (!request.ok)
        return;
    if (request.kind == Request::Kind::load) {
        qCWarning(lcPulse, "module %u loaded after its wait gave up; unloading it", request.index);
        unloadSoon(held, {request.index});
    } else if (request.kind == Request::Kind::setDefault && !request.defaultBefore.isEmpty()
               && mirror(held).sinkByName(request.defaultBefore)) {
        qCWarning(lcPulse, "default output changed after its wait gave up; putting \"%s\" back",
                  qUtf8Printable(request.defaultBefore));
        pulse::detach(pa_context_set_default_sink(c, request.defaultBefore.toUtf8().constData(), nullptr, nullptr));
    }
}

// Sent in the order given, without waiting for answers, so callers put loopbacks before the sink
// they record from. An index that stands for no module is passed over.
void PulseAudioHardware::unloadSoon(const Locked &held, const std::vector<std::uint32_t> &modules)
{
    pa_context *c = m_connection.context(held);
    if (!c)
        return;
    for (std::uint32_t index : modules)
        if (index != pulse::noIndex)
            pulse::detach(pa_context_unload_module(c, index, nullptr, nullptr));
}

// True means that every request was answered on the same connection, not that each one succeeded;
// callers look at ok for that. An empty list counts as answered at once, which holdSilent relies
// on when there is nothing to mute.
bool PulseAudioHardware::await(LoopLock &held, Clock::time_point deadline, const std::vector<RequestPtr> &requests)
{
    const unsigned generation = m_connection.generation(held);
    const bool answered = m_connection.waitUntil(held, deadline, [&] {
        return m_connection.generation(held) != generation
            || std::all_of(requests.begin(), requests.end(), [](const RequestPtr &r) { return r->replied; });
    }) && m_connection.generation(held) == generation;
    if (answered)
        return true;
    // From here on the caller treats these as failed, so a later success has to be undone; the
    // mark makes reply see to it.
    for (const RequestPtr &r : requests) {
        if (!r->replied)
            r->abandoned = true;
    }
    // Silence on an unchanged connection is the server's and is noted as such. After a change of
    // generation the loss is already known.
    if (m_connection.generation(held) == generation)
        m_connection.noteNoAnswer(held);
    return false;
}

// Issues one request and waits for it. The result only tells whether an answer came; whether the
// server agreed is read from the request handed back through out.
bool PulseAudioHardware::call(LoopLock &held, Clock::time_point deadline, const Issue &start, RequestPtr *out)
{
    RequestPtr r = issue(held, start);
    if (out)
        *out = r;
    return await(held, deadline, {r});
}

// Waits for the server's announcements rather than for a reply. The condition is tested under the
// lock, so what it found in the mirror still holds when this returns, until the next wait lets
// callbacks in.
bool PulseAudioHardware::waitForMirror(LoopLock &held, Clock::time_point deadline, const std::function<bool()> &settled)
{
    const unsigned generation = m_connection.generation(held);
    const bool done = m_connection.waitUntil(held, deadline,
                                             [&] { return m_connection.generation(held) != generation || settled(); });
    return done && m_connection.generation(held) == generation;
}

void PulseAudioHardware::successReply(pa_context *, int success, void *ud)
{
    auto *r = static_cast<Request *>(ud);
    r->self->reply(r, success != 0, r->index);
}

void PulseAudioHardware::indexReply(pa_context *, std::uint32_t index, void *ud)
{
    auto *r = static_cast<Request *>(ud);
    // A refused load is answered with the invalid index, not with an error flag.
    r->self->reply(r, index != PA_INVALID_INDEX, index);
}

bool PulseAudioHardware::refreshSink(LoopLock &held, Clock::time_point deadline, std::uint32_t index)
{
    return call(held, deadline, [index](pa_context *c, Request *r) {
        return pa_context_get_sink_info_by_index(
            c, index,
            [](pa_context *, const pa_sink_info *i, int eol, void *ud) {
                auto *request = static_cast<Request *>(ud);
                // The record comes in one call and the end of the list in another. Only the end
                // completes the request, so the mirror is up to date before the waiting call
                // wakes.
                if (i)
                    request->self->changed(Locked::inCallback(), request->self->take(Locked::inCallback(), i));
                if (eol)
                    request->self->reply(request, true, request->index);
            },
            r);
    });
}

bool PulseAudioHardware::refreshServer(LoopLock &held, Clock::time_point deadline)
{
    return call(held, deadline, [](pa_context *c, Request *r) {
        return pa_context_get_server_info(
            c,
            [](pa_context *, const pa_server_info *i, void *ud) {
                auto *request = static_cast<Request *>(ud);
                // Taken into the mirror before the reply is marked, so a caller that was answered
                // can read the default at once.
                if (i)
                    request->self->changed(
                        Locked::inCallback(),
                        request->self->mirror(Locked::inCallback()).setDefaultSink(fromUtf8(i->default_sink_name)));
                request->self->reply(request, i != nullptr, request->index);
            },
            r);
    });
}

// ---------------------------------------------------------------------------------------------
// Property reads

void PulseAudioHardware::beginReads()
{
    // Brackets may be nested. Nothing is locked yet; the first read inside takes the lock and the
    // following ones share it, so they see one unchanging state of the mirror.
    ++m_readDepth;
}

void PulseAudioHardware::endReads()
{
    // Only the outermost end gives the lock back, and a surplus end is ignored.
    if (m_readDepth > 0 && --m_readDepth == 0)
        m_readHold.reset();
}

const Locked &PulseAudioHardware::readLock(std::optional<LoopLock> &own)
{
    // Outside a bracket the lock lives in the caller's own variable and goes with it, so that
    // variable has to outlive the reference returned.
    if (m_readDepth == 0) {
        own.emplace(m_connection.loop());
        return *own;
    }
    // Taken at the first read, and again after lockToWait or finishBegun dropped it in the middle
    // of a bracket.
    if (!m_readHold)
        m_readHold.emplace(m_connection.loop());
    return *m_readHold;
}

LoopLock PulseAudioHardware::lockToWait()
{
    // A wait lets callbacks in only if this thread gives the lock up entirely. A read hold kept by
    // the same thread would block the replies until the deadline. The hold belongs to the object's
    // own thread, so the builder's thread leaves it alone.
    if (QThread::currentThread() == thread())
        m_readHold.reset();
    return m_connection.lock();
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const PropertyAddress &address,
                                                 std::uint32_t *outSize)
{
    if (!m_connection.hasLoop())
        return kAudioHardwareNotRunningError;
    std::optional<LoopLock> own;
    const Locked &held = readLock(own);
    return pulse::answers::size(answerContext(held), object, address, outSize);
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const PropertyAddress &address,
                                             std::uint32_t *ioSize, void *outData)
{
    if (!m_connection.hasLoop())
        return kAudioHardwareNotRunningError;
    std::optional<LoopLock> own;
    const Locked &held = readLock(own);
    // Answered here because the answer context only knows synced or not synced, not the state
    // before the first result. A missing or too small buffer goes on to the general path below.
    if (m_connecting && object == kAudioObjectSystemObject
        && address.selector == kAudioHardwarePropertyServerIsReachable && ioSize && outData
        && *ioSize >= sizeof(std::uint32_t)) {
        const std::uint32_t connecting = kAudioHardwareServerConnecting;
        std::memcpy(outData, &connecting, sizeof connecting);
        *ioSize = sizeof connecting;
        return kAudioHardwareNoError;
    }
    return pulse::answers::read(answerContext(held), object, address, ioSize, outData);
}

bool PulseAudioHardware::hasProperty(AudioObjectID object, const PropertyAddress &address)
{
    std::uint32_t size = 0;
    // A property counts as present when its size can be told, so this needs no table of its own
    // and is false when there is no loop.
    return getPropertyDataSize(object, address, &size) == 0;
}

OSStatus PulseAudioHardware::isPropertySettable(AudioObjectID object, const PropertyAddress &address, bool *outSettable)
{
    if (!m_connection.hasLoop())
        return kAudioHardwareNotRunningError;
    std::optional<LoopLock> own;
    const Locked &held = readLock(own);
    return pulse::answers::settable(answerContext(held), object, address, outSettable);
}

// Classifying a sink and composing its shown name are kept per object and worked out again only
// when the mirror's revision of it has moved. An own revision of 0 is never taken as a match.
const PulseAudioHardware::Derived &PulseAudioHardware::derived(const Locked &held, const Endpoint &e) const
{
    const ServerMirror &m = mirror(held);
    const ServerMirror::Revision revision = m.revisionOf(e);
    Derived &d = m_derived[e.id];
    if (d.revision == revision && revision.own != 0)
        return d;
    pulse::SinkFacts facts{e.name, e.driver, e.properties, {}, e.activePort, e.activePortType, {}, e.network, {}};
    if (const auto *card = m.cardProperties(e.card))
        facts.cardProperties = *card;
    auto owner = m.modules().find(e.ownerModule);
    // While the owner is not in the mirror both fields stay empty, and the sink is classified like
    // one that no module owns.
    if (owner != m.modules().end()) {
        facts.ownerModuleName = owner->second.name;
        facts.ownerModuleArguments = owner->second.arguments;
    }
    d = {revision, pulse::transportCode(facts, m_aggregateUID), pulse::shownName(facts, e.description)};
    return d;
}

pulse::AnswerContext PulseAudioHardware::answerContext(const Locked &held) const
{
    // The context refers to members and to the caller's lock instead of copying them, so it is
    // good only for the call it is made for, while that lock is held.
    return {mirror(held),
            m_synced,
            m_aggregateUID,
            m_builtMembers,
            [this, &held](const Endpoint &e) { return derived(held, e).transport; },
            [this, &held](const Endpoint &e) { return derived(held, e).shownName; }};
}

OSStatus PulseAudioHardware::addPropertyListenerBlock(AudioObjectID object, const PropertyAddress &address,
                                                      PropertyListenerBlock block)
{
    // Notifications are only ever sent for the system object; a listener on a single device is
    // refused rather than accepted and left silent.
    if (object != kAudioObjectSystemObject || !block)
        return kAudioHardwareBadObjectError;
    m_listeners.emplace_back(address, std::move(block));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Property writes

OSStatus PulseAudioHardware::setDefaultSink(LoopLock &held, Clock::time_point deadline, const QString &name)
{
    const QByteArray utf8 = name.toUtf8();
    RequestPtr set;
    const bool answered = call(
        held, deadline,
        [&](pa_context *c, Request *r) {
            r->kind = Request::Kind::setDefault;
            // Noted as the request goes out, so that lateReply can put this output back if the
            // change lands after the wait gave up.
            r->defaultBefore = mirror(held).defaultSink();
            return pa_context_set_default_sink(c, utf8.constData(), successReply, r);
        },
        &set);
    if (!answered)
        return kAudioHardwareNotRunningError;
    if (!set->ok)
        return kAudioHardwareIllegalOperationError;
    // The server announces the change on its own time; ask, so that a read right after sees it.
    refreshServer(held, deadline);
    // PipeWire's session manager takes the request as the configured default and makes it the
    // default only on a pass of its own, later the busier the machine is. A step taken before
    // that pass (another set, an unload) has it act on a state already gone and undo that step,
    // and a read meanwhile still sees the old default: wait for it (at most defaultTakenTimeout),
    // since a sink the manager does not take stays the configured default all the same.
    if (m_onPipeWire)
        waitForMirror(held, std::min(deadline, Clock::now() + defaultTakenTimeout),
                      [&] { return mirror(held).defaultSink() == name; });
    // Success means that the server accepted the request, even if the default has not followed
    // within the wait.
    return 0;
}

OSStatus PulseAudioHardware::setPropertyData(AudioObjectID object, const PropertyAddress &address, std::uint32_t size,
                                             const void *data)
{
    if (!m_connection.hasLoop() || !data)
        return kAudioHardwareNotRunningError;
    // One deadline for the write and the look-ups after it, so a slow server cannot add up several
    // full timeouts.
    const auto deadline = Clock::now() + roundTripTimeout;
    auto held = lockToWait();

    if (object == kAudioObjectSystemObject) {
        if (address.selector != kAudioHardwarePropertyDefaultOutputDevice)
            return kAudioHardwareUnknownPropertyError;
        if (size != sizeof(AudioObjectID))
            return kAudioHardwareBadPropertySizeError;
        AudioObjectID id = 0;
        std::memcpy(&id, data, sizeof id);
        const Endpoint *e = mirror(held).endpoint(id);
        // Also turns down the id of a source: only a sink can be the default output.
        if (!e || !e->isSink)
            return kAudioHardwareBadObjectError;
        if (!readyContext(held))
            return kAudioHardwareNotRunningError;
        return setDefaultSink(held, deadline, e->name);
    }

    const Endpoint *e = mirror(held).endpoint(object);
    if (!e)
        return kAudioHardwareBadObjectError;
    // Copied out, because the mirror may replace or drop the entry while the write waits with the
    // lock released.
    const std::uint32_t index = e->index;

    if (address.selector == kAudioDevicePropertyNominalSampleRate) {
        if (size != sizeof(double))
            return kAudioHardwareBadPropertySizeError;
        // The comparison allows for rounding: on a sink running at 48000, a request for 48000.2
        // succeeds and one for 44100 is unsupported.
        double wanted = 0;
        std::memcpy(&wanted, data, sizeof wanted);
        // No client request changes a running sink's rate; asking for the rate it has succeeds.
        return std::abs(wanted - e->rate) < 0.5 ? 0 : kAudioHardwareUnsupportedOperationError;
    }
    if (!e->isSink)
        return kAudioHardwareUnknownPropertyError;

    Issue write;
    if (pulse::answers::isMute(address)) {
        if (size != sizeof(std::uint32_t))
            return kAudioHardwareBadPropertySizeError;
        std::uint32_t mute = 0;
        std::memcpy(&mute, data, sizeof mute);
        // A member held silent while its loopback fills is not touched on the server. The write
        // only changes what the release will do: an unmute makes it audible then, a mute leaves it
        // muted.
        auto hold = m_held.find(e->name);
        if (hold != m_held.end()) {
            hold->second = mute == 0;
            return 0;
        }
        // The mirror holds what the server last announced: a write of that state would cost two
        // round trips for nothing. An unmute of ours not announced yet still goes out.
        if (e->mute == (mute != 0) && !m_unmuting.count(e->name))
            return 0;
        write = [index, mute](pa_context *c, Request *r) {
            return pa_context_set_sink_mute_by_index(c, index, mute ? 1 : 0, successReply, r);
        };
    } else if (pulse::answers::isVolume(address)) {
        if (size != sizeof(float))
            return kAudioHardwareBadPropertySizeError;
        // Element 0 stands for all channels, 1 and 2 for the first two. A mono sink therefore has
        // no element 2, and a sink with six channels has no element 3.
        if (e->volume.empty() || address.element > std::min<std::size_t>(2, e->volume.size()))
            return kAudioHardwareUnknownPropertyError;
        float value = 0;
        std::memcpy(&value, data, sizeof value);
        // Clamping would let a NaN through, since every comparison with it is false.
        if (std::isnan(value))
            return kAudio_ParamError;
        value = std::clamp(value, 0.0f, 1.0f);
        pa_cvolume cv;
        pa_cvolume_init(&cv);
        cv.channels = std::uint8_t(e->volume.size());
        std::copy(e->volume.begin(), e->volume.end(), cv.values);
        // Scaling brings the loudest channel to the target and the others along in proportion: raw
        // values of 60000 and 30000 scaled to 30000 become 30000 and 15000. With all channels at
        // zero there is no proportion to keep, so each gets the value itself.
        if (address.element == 0) {
            // Keeps the balance between channels, as the desktop's mixers do.
            if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
                pa_cvolume_set(&cv, cv.channels, pulse::answers::rawVolume(value));
            else
                pa_cvolume_scale(&cv, pulse::answers::rawVolume(value));
        } else {
            cv.values[address.element - 1] = pulse::answers::rawVolume(value);
        }
        write = [index, cv](pa_context *c, Request *r) {
            return pa_context_set_sink_volume_by_index(c, index, &cv, successReply, r);
        };
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    // Comes after the checks of the arguments, so a malformed write gets its own error even while
    // the server is away.
    if (!readyContext(held))
        return kAudioHardwareNotRunningError;
    RequestPtr set;
    if (!call(held, deadline, write, &set))
        return kAudioHardwareNotRunningError;
    if (!set->ok)
        return kAudioHardwareIllegalOperationError;
    // Asks for the new state so that a read right after sees it. Its outcome does not matter here,
    // as the write itself was accepted.
    refreshSink(held, deadline, index);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Aggregate

OSStatus PulseAudioHardware::createAggregateDevice(const QVariantMap &description, AudioObjectID *outDevice)
{
    // Past this check the result is set to the unknown object, and only the very end replaces it,
    // so a failure at any step leaves no stale id with the caller.
    if (!outDevice)
        return kAudio_ParamError;
    *outDevice = kAudioObjectUnknown;
    if (!m_connection.hasLoop())
        return kAudioHardwareNotRunningError;

    pulse::PlanInput input;
    input.uid = description.value(QLatin1String(kAudioAggregateDeviceUIDKey)).toString();
    input.description = description.value(QLatin1String(kAudioAggregateDeviceNameKey)).toString();
    input.masterSink = description.value(QLatin1String(kAudioAggregateDeviceMasterSubDeviceKey)).toString();
    const QVariantList subdevices = description.value(QLatin1String(kAudioAggregateDeviceSubDeviceListKey)).toList();
    if (!pulse::isPlainSinkName(input.uid) || subdevices.isEmpty())
        return kAudio_ParamError;

    const auto deadline = Clock::now() + roundTripTimeout;
    auto held = lockToWait();
    if (!readyContext(held))
        return kAudioHardwareNotRunningError;
    const ServerMirror &m = mirror(held);
    // A second sink of this name would be given another name by the server, and the loopbacks
    // would then record from the wrong monitor.
    if (m.sinkByName(input.uid))
        return kAudioHardwareIllegalOperationError;
    for (const QVariant &entry : subdevices) {
        const QVariantMap sub = entry.toMap();
        // One member that is not there fails the whole creation before anything is loaded.
        const Endpoint *sink = m.sinkByName(sub.value(QLatin1String(kAudioSubDeviceUIDKey)).toString());
        if (!sink)
            return kAudioHardwareBadObjectError;
        // The plan works on copies of what the mirror holds now, so it does not depend on entries
        // that may change during the waits below.
        pulse::PlanMember member;
        member.sink = sink->name;
        member.index = sink->index;
        member.extraFrames = sub.value(QLatin1String(kAudioSubDeviceExtraOutputLatencyKey)).toDouble();
        member.rate = sink->rate;
        member.channels = sink->channels;
        member.dynamicLatency = sink->dynamicLatency;
        member.latencyUs = sink->latencyUs;
        member.configuredLatencyUs = sink->configuredLatencyUs;
        // PipeWire's tunnel reports no latency, and its loopback plays by the clock alone.
        if (m_onPipeWire && sink->latencyUs == 0 && sink->configuredLatencyUs == 0)
            if (const auto owner = m.modules().find(sink->ownerModule); owner != m.modules().end())
                member.unseenLatencyMs = pulse::pipeWireTunnelLagMs(owner->second.name, owner->second.arguments);
        input.members.push_back(member);
    }
    // Written into the null sink's own properties, so it outlives this process:
    // destroyAggregateDevice reads it back when it clears away the sink of a run that died.
    input.restoreSink = m.defaultSink();
    input.queueStartsWithSinkLatency = !m_onPipeWire;
    // The plan delays early members to match the latest. With two members at 48000 whose latency
    // follows their clients, one of them late by 4800 frames (100 ms), the late one's loopback
    // gets 30 ms and the other's 130 ms.
    const std::optional<pulse::Plan> plan = pulse::planMultiOutput(input);
    if (!plan)
        return kAudio_ParamError;

    // The null sink first. PipeWire carries a load out after it answered look-ups sent behind
    // it, so every later step waits for the one it builds on.
    RequestPtr sinkLoad;
    const QByteArray sinkArguments = plan->nullSinkArguments.toUtf8();
    if (!call(
            held, deadline,
            [&](pa_context *c, Request *r) {
                // Marked as a load so that an answer after the deadline gets the module unloaded
                // again.
                r->kind = Request::Kind::load;
                return pa_context_load_module(c, "module-null-sink", sinkArguments.constData(), indexReply, r);
            },
            &sinkLoad))
        return kAudioHardwareNotRunningError;
    if (!sinkLoad->ok) {
        pa_context *c = m_connection.context(held);
        qCWarning(lcPulse, "the server refused the multi-output's null sink (%s)",
                  c ? pa_strerror(pa_context_errno(c)) : "connection gone");
        return kAudioHardwareIllegalOperationError;
    }

    // The sink found must be the one just loaded: while an earlier one is still on its way
    // out, the server gives the new sink another name.
    const std::uint32_t sinkModule = sinkLoad->index;
    const Endpoint *sink = nullptr;
    const bool present = waitForMirror(held, deadline, [&] {
        // Looked up by the module just loaded, not by name. The monitor has to be listed too,
        // because the loopbacks record from it.
        sink = mirror(held).sinkOwnedBy(sinkModule);
        return sink && mirror(held).source(sink->monitorSource);
    });
    // The order of the test matters: when the wait failed there may be no sink to ask for its
    // name.
    if (!present || sink->name != input.uid) {
        qCWarning(lcPulse,
                  present ? "the new null sink came out under another name"
                          : "the new null sink did not appear in time");
        unloadSoon(held, {sinkModule});
        return present ? kAudioHardwareIllegalOperationError : kAudioHardwareNotRunningError;
    }
    // Copied now, since the pointer need not outlast the waits that follow.
    const AudioObjectID device = sink->id;
    if (m_onPipeWire) {
        // Before the loopbacks are loaded, as they begin to play as soon as they exist.
        holdSilent(held, deadline, input.members);
        const bool tunnel = std::any_of(input.members.begin(), input.members.end(),
                                        [](const pulse::PlanMember &member) { return member.unseenLatencyMs > 0; });
        // A tunnel member is given tunnelRest since the last removal before it is used again. The
        // condition is never true, so the wait runs on time, and callbacks go on meanwhile.
        if (const auto rested = m_releasedAt + tunnelRest; tunnel && Clock::now() < rested)
            m_connection.waitUntil(held, std::min(rested, deadline), [] { return false; });
    }

    std::vector<QByteArray> arguments;
    arguments.reserve(plan->loopbacks.size());
    for (const pulse::Plan::Loopback &loopback : plan->loopbacks)
        arguments.push_back(loopback.arguments.toUtf8());
    std::vector<RequestPtr> loads;
    loads.reserve(arguments.size());
    // All loopbacks are requested before any answer is awaited, so the time taken does not grow by
    // a full round trip per member. Each is a load of its own and is undone by itself if it
    // answers late.
    for (const QByteArray &argument : arguments)
        loads.push_back(issue(held, [&](pa_context *c, Request *r) {
            r->kind = Request::Kind::load;
            return pa_context_load_module(c, "module-loopback", argument.constData(), indexReply, r);
        }));
    const bool answered = await(held, deadline, loads);
    const bool complete =
        answered && std::all_of(loads.begin(), loads.end(), [](const RequestPtr &r) { return r->ok; });
    if (!complete) {
        // Loopbacks first: unloading the sink first would move their streams elsewhere for a moment.
        std::vector<std::uint32_t> loaded;
        // Loads without an answer are not listed here: await has marked them, and lateReply
        // unloads them should they still succeed.
        for (const RequestPtr &r : loads)
            if (r->replied && r->ok)
                loaded.push_back(r->index);
        loaded.push_back(sinkModule);
        qCWarning(lcPulse,
                  answered ? "the server refused a loopback of the multi-output"
                           : "the loopbacks were not answered in time");
        unloadSoon(held, loaded);
        // No loopback is left to wait for, so the members get their sound back at once instead of
        // by the timer.
        releaseHeldNow(held, deadline);
        return answered ? kAudioHardwareIllegalOperationError : kAudioHardwareNotRunningError;
    }
    m_builtMembers.clear();
    int longest = 0;
    for (std::size_t i = 0; i < loads.size(); ++i) {
        // The loads were issued in the plan's order, so the same position in both lists is the
        // same member.
        m_builtMembers.push_back({plan->loopbacks[i].sink, loads[i]->index});
        longest = std::max(longest, plan->loopbacks[i].latencyMs);
    }
    // The longest queue is the last to be filled. With loopbacks of 30 and 130 ms the members stay
    // muted for 130 ms plus holdMargin. Nothing is held on a server other than PipeWire.
    if (!m_held.empty())
        releaseHeldAfter(held, std::chrono::milliseconds(longest) + holdMargin);
    *outDevice = device;
    return 0;
}

// PipeWire 0.3.65's loopback first plays its delay buffer as it found it in memory: old audio
// or values far beyond full scale, a blast on real speakers. The members are kept muted until
// every loopback has filled its buffer with what the multi-output plays.
void PulseAudioHardware::holdSilent(LoopLock &held, Clock::time_point deadline,
                                    const std::vector<pulse::PlanMember> &members)
{
    std::vector<RequestPtr> mutes;
    for (const pulse::PlanMember &member : members) {
        const Endpoint *sink = mirror(held).sinkByName(member.sink);
        // A member already held is muted by us; reading its state again would record it as muted
        // by the user, and it would never be released.
        if (!sink || m_held.count(member.sink))
            continue;
        // After an unmute of ours the mirror may still show the old muted state, so a member
        // waiting for that announcement counts as audible.
        const bool audible = !sink->mute || m_unmuting.count(member.sink);
        // Members that were muted before are noted as well, with false: they stay muted at the
        // release, unless a write in the meantime asks for sound.
        m_held[member.sink] = audible;
        if (!audible)
            continue;
        const std::uint32_t index = sink->index;
        mutes.push_back(issue(held, [index](pa_context *c, Request *r) {
            return pa_context_set_sink_mute_by_index(c, index, 1, successReply, r);
        }));
    }
    await(held, deadline, mutes);
}

// Unmutes the held members that were audible before, or that were asked to be since.
void PulseAudioHardware::releaseHeld(const Locked &held)
{
    // Every release ends the timer, so an early one is not followed by a second from a timer that
    // is still running.
    cancelHoldTimer(held);
    pa_context *c = m_connection.context(held);
    if (!c)
        return; // kept for the next connection
    for (const auto &[sink, unmute] : m_held)
        if (unmute && mirror(held).sinkByName(sink)) {
            // By name rather than by index, because the release may happen on a later connection,
            // where the sink can have another index.
            pulse::detach(pa_context_set_sink_mute_by_name(c, sink.toUtf8().constData(), 0, nullptr, nullptr));
            // Until the server announces the change, the mirror still shows the sink as muted.
            // This note keeps a mute written in that gap from being dropped as already in force.
            m_unmuting.insert(sink);
        }
    m_held.clear();
}

// The same, waiting for the server: the connection may end right after.
void PulseAudioHardware::releaseHeldNow(LoopLock &held, Clock::time_point deadline)
{
    // With nothing held there is nothing to wait for, and the round trip below is saved.
    if (m_held.empty())
        return;
    releaseHeld(held);
    refreshServer(held, deadline); // answered after the unmutes before it
}

void PulseAudioHardware::releaseHeldAfter(const Locked &held, std::chrono::milliseconds delay)
{
    cancelHoldTimer(held);
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_connection.loop());
    timeval when{};
    // The timer takes a point in time rather than a span, in microseconds: a delay of 130 ms is
    // added to the present as 130000.
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(delay.count()) * PA_USEC_PER_MSEC);
    m_holdTimer = api->time_new(
        api, &when,
        [](pa_mainloop_api *, pa_time_event *, const timeval *, void *self) {
            auto *hw = static_cast<PulseAudioHardware *>(self);
            const Locked &lock = Locked::inCallback();
            // This frees the timer from within its own callback, which the main loop permits.
            hw->releaseHeld(lock);
            hw->m_connection.signal(lock);
        },
        this);
}

void PulseAudioHardware::cancelHoldTimer(const Locked &)
{
    if (!m_holdTimer)
        return;
    pa_threaded_mainloop_get_api(m_connection.loop())->time_free(m_holdTimer);
    // Cleared so that a further cancel does nothing and does not free the event twice.
    m_holdTimer = nullptr;
}

OSStatus PulseAudioHardware::unload(LoopLock &held, Clock::time_point deadline,
                                    const std::vector<std::uint32_t> &loopbacks, std::uint32_t sinkModule,
                                    std::uint32_t sinkIndex, std::uint32_t monitorIndex)
{
    // Removes the modules and returns only when the mirror no longer shows the sink, its monitor
    // or the modules. The sink's module goes to the end of the list, which is also the order of
    // sending.
    std::vector<std::uint32_t> modules = loopbacks;
    modules.push_back(sinkModule);
    std::vector<RequestPtr> requests;
    requests.reserve(modules.size());
    // Loopbacks first: unloading the sink first would move their streams elsewhere for a moment.
    for (std::uint32_t index : modules)
        requests.push_back(issue(
            held, [index](pa_context *c, Request *r) { return pa_context_unload_module(c, index, successReply, r); }));
    if (!await(held, deadline, requests))
        return kAudioHardwareNotRunningError;

    // The server acknowledges an unload before it carries it out. Wait for the removals to be
    // announced, so that the caller can build anew under the same sink name at once.
    const bool gone = waitForMirror(held, deadline, [&] {
        const ServerMirror &m = mirror(held);
        if (m.sink(sinkIndex) || m.source(monitorIndex))
            return false;
        for (std::size_t i = 0; i < modules.size(); ++i)
            if (requests[i]->ok && m.modules().count(modules[i]))
                return false;
        return true;
    });
    const bool all = std::all_of(requests.begin(), requests.end(), [](const RequestPtr &r) { return r->ok; });
    // Both have to hold: a removal that was accepted but not announced in time is a failure as
    // well, as the name may still be taken.
    return gone && all ? 0 : kAudioHardwareIllegalOperationError;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID device)
{
    if (!m_connection.hasLoop())
        return kAudioHardwareNotRunningError;
    const auto deadline = Clock::now() + roundTripTimeout;
    auto held = lockToWait();
    if (!readyContext(held))
        return kAudioHardwareNotRunningError;
    const Endpoint *e = mirror(held).endpoint(device);
    // Only the system's own aggregate is ours to remove; other sinks are the user's.
    if (!e || !e->isSink || e->name != m_aggregateUID)
        return kAudioHardwareBadObjectError;
    // The name alone does not prove that the sink was built here; a sink that another kind of
    // module owns is left standing.
    auto module = mirror(held).modules().find(e->ownerModule);
    if (module == mirror(held).modules().end() || module->second.name != QLatin1String("module-null-sink"))
        return kAudioHardwareIllegalOperationError;
    // Copied before the default is put back below, because that waits and the mirror may change
    // meanwhile.
    const std::uint32_t owner = e->ownerModule;
    const std::uint32_t sinkIndex = e->index;
    const std::uint32_t monitor = e->monitorSource;
    // Found by their arguments, also those of a run that died.
    const std::vector<std::uint32_t> loopbacks = mirror(held).loopbacksFrom(e->name + QStringLiteral(".monitor"));

    // The default still on the aggregate means its owner died while active: put back the
    // output it replaced, which the server (and PipeWire's session manager) would otherwise
    // forget for a pick of its own.
    auto restore = e->properties.find(QString::fromLatin1(pulse::restoreSinkProperty));
    // If the output to restore is gone as well, the default is left to the server's own choice.
    if (mirror(held).defaultSink() == e->name && restore != e->properties.end()
        && mirror(held).sinkByName(restore->second))
        setDefaultSink(held, deadline, restore->second);

    const OSStatus status = unload(held, deadline, loopbacks, owner, sinkIndex, monitor);
    // Starts the rest that the next creation grants a tunnel member, whether or not the removal
    // succeeded.
    m_releasedAt = Clock::now();
    // After a failure the members stay listed, as some of their loopbacks may still be there.
    if (status == 0)
        m_builtMembers.clear();
    // The removal can come before the hold's timer has run out. By now the loopbacks have been
    // dealt with, so the members can sound again.
    releaseHeldNow(held, deadline);
    return status;
}

void PulseAudioHardware::beginAggregateDevice(const QVariantMap &description, AggregateCreated done)
{
    // createAggregateDevice holds the loop's lock only between its waits, so the main thread
    // reads the mirror and writes properties meanwhile; its replies and notifications reach the
    // main thread as they do for a creation made there.
    onBuilder([this, description, done = std::move(done)]() -> std::function<void()> {
        AudioObjectID device = kAudioObjectUnknown;
        const OSStatus status = createAggregateDevice(description, &device);
        // Only the result is carried over; the caller's function runs later on the object's own
        // thread, not on the builder's.
        return [done, status, device] { done(status, device); };
    });
}

void PulseAudioHardware::beginSetPropertyData(AudioObjectID object, const PropertyAddress &address,
                                              std::uint32_t size, const void *data, Completed done)
{
    // The caller's buffer may be gone by the time the builder gets to it. Null data gives a null
    // array, from which the write below gets its null pointer back and refuses it as a direct call
    // would.
    QByteArray copy(static_cast<const char *>(data), data ? qsizetype(size) : 0);
    onBuilder([this, object, address, size, copy = std::move(copy), done = std::move(done)]() -> std::function<void()> {
        const OSStatus status = setPropertyData(object, address, size, copy.isNull() ? nullptr : copy.constData());
        return [done, status] { done(status); };
    });
}

void PulseAudioHardware::beginDestroyAggregateDevice(AudioObjectID device, Completed done)
{
    onBuilder([this, device, done = std::move(done)]() -> std::function<void()> {
        const OSStatus status = destroyAggregateDevice(device);
        return [done, status] { done(status); };
    });
}

// Runs the work on the builder's thread and hands the function it returns back to the object's
// thread. The work may wait for the server; the outcome is what the caller gets to see.
void PulseAudioHardware::onBuilder(std::function<std::function<void()>()> work)
{
    m_builder.start([this, work = std::move(work)] {
        std::function<void()> outcome = work();
        {
            const QMutexLocker lock(&m_finishedLock);
            // Stored before the delivery is queued, so the delivery finds it. One delivery may
            // take several outcomes, and a later one then finds none, which does no harm.
            m_finished.push_back(std::move(outcome));
        }
        QMetaObject::invokeMethod(this, &PulseAudioHardware::deliverFinished, Qt::QueuedConnection);
    });
}

void PulseAudioHardware::finishBegun()
{
    // An outcome may begin the next step.
    do {
        // What is under way waits for the loop's lock.
        m_readHold.reset();
        // This blocks the calling thread, so a read hold kept here would leave the builder's work
        // stuck waiting for the lock. The hold is dropped in every round, because an outcome may
        // have read again.
        m_builder.waitForDone();
    } while (deliverFinished());
}

bool PulseAudioHardware::deliverFinished()
{
    std::vector<std::function<void()>> finished;
    {
        const QMutexLocker lock(&m_finishedLock);
        // Taken out in one step and run without the mutex: an outcome may begin further work,
        // whose end needs the same mutex.
        finished.swap(m_finished);
    }
    for (const std::function<void()> &outcome : finished)
        outcome();
    // Tells finishBegun whether something ran that may have begun a next step.
    return !finished.empty();
}
