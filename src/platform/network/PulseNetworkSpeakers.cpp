/*
 * Lists the outputs of remote sound servers, loads and unloads tunnel sinks on the local server,
 * and tells observers when the local sinks change. A remote listing runs on a worker thread of its
 * own, while tunnel and sink requests go through one local connection whose callbacks run on its
 * loop thread under its lock. Answers return to the main thread as queued calls, mostly carrying a
 * ticket number that finds the waiting request in a map. The first answer takes the entry out, so
 * a later one for the same ticket finds nothing to call. Destruction closes the connection before
 * the state its callbacks use goes.
 */
#include "platform/network/PulseNetworkSpeakers.h"

#include "audio/NetworkAddress.h"
#include "platform/hardware/MultiOutputPlan.h"
#include "platform/network/AvahiBrowser.h"
#include "platform/network/RemoteProbe.h"
#include "platform/pulse/PulseConnection.h"

#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using pulse::Locked;

namespace {

// Used both to load a tunnel and to recognise one in the module list when it is removed, so the
// two must stay the same.
const char tunnelModule[] = "module-tunnel-sink";

// The context pointer turns null when that object is destroyed; sinksListed then drops the entry
// instead of calling into captures that may be gone.
struct Observer {
    QPointer<QObject> context;
    std::function<void()> changed;
};

struct DiscoveryObserver {
    QPointer<QObject> context;
    std::function<void(const QList<network::DiscoveredServer> &)> changed;
};

// Whether the owner still takes answers; a probe that ends after the owner is gone says nothing.
struct Owner {
    // Held by a worker while it checks alive and posts its answer, and by the destructor while it
    // clears alive. The owner therefore cannot go between the check and the post.
    std::mutex lock;
    bool alive = true;
};

struct Probe {
    std::thread thread;
    // Set by the destructor on the main thread while the worker may be reading it, hence atomic.
    std::atomic<bool> cancel{false};
    network::ProbeResult result; // written by the thread, read after it ended
    QPointer<QObject> context;
    network::NetworkSpeakers::ListDone done;
};

// An addTunnel call still waiting for its answer, held in State::loads under its ticket.
struct Load {
    QPointer<QObject> context;
    network::NetworkSpeakers::AddDone done;
};

// What a load's reply callback needs: it may outlive nothing but the connection, which the
// owner closes before the tickets go.
struct LoadTicket {
    PulseNetworkSpeakers *owner = nullptr;
    int id = 0;
};

// Compares whole space-separated parts, so a longer name does not match: for "living", "sink=a
// sink_name=living latency_msec=100" is a hit and "sink_name=living2" is not.
bool argumentNames(const QString &arguments, const QString &localSink)
{
    const QString wanted = QStringLiteral("sink_name=") + localSink;
    const QStringList parts = arguments.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return parts.contains(wanted);
}

} // namespace

class PulseNetworkSpeakers::State {
public:
    // With automatic reconnection onReady can run more than once, so whatever belongs to one
    // context has to be set up there.
    explicit State(QString server) : connection(std::move(server), pulse::PulseConnection::Reconnect::automatically) {}

    pulse::PulseConnection connection;
    // Loop thread, under the lock.
    std::vector<QString> listing;
    // True from the request until its end-of-list callback or the loss of the connection; at most
    // one listing fills the vector above at a time.
    bool listingRunning = false;
    bool listingAgain = false;
    // A list because libpulse is handed the address of an element, which must stay put while other
    // tickets come and go.
    std::list<LoadTicket> tickets;

    // Main thread.
    std::vector<Observer> observers;
    std::vector<DiscoveryObserver> discoveryObservers;
    // The worker holds a reference of its own, so a probe outlives its entry here when the
    // destructor detaches the thread.
    std::map<int, std::shared_ptr<Probe>> probes;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::map<int, Load> loads;
    // Counts for probes and loads alike; each kind looks its number up in its own map.
    int nextTicket = 1;
    std::unique_ptr<AvahiBrowser> browser;
};

PulseNetworkSpeakers::PulseNetworkSpeakers(QString localServer, QObject *parent)
    : QObject(parent),
      d(std::make_unique<State>(std::move(localServer)))
{
    pulse::PulseConnection &connection = d->connection;
    // Runs for each new context. Subscribing before listing leaves no gap: a sink that appears
    // after the first listing was taken still brings an event.
    connection.onReady = [this](const Locked &held, pa_context *c) {
        pa_context_set_subscribe_callback(
            c,
            [](pa_context *ctx, pa_subscription_event_type_t type, std::uint32_t, void *user) {
                // The event word packs what changed and how it changed, so each is masked out by
                // itself. Only new and removed sinks matter here, as a mere change such as a
                // volume leaves the set of sinks alone.
                const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
                const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE)
                    static_cast<PulseNetworkSpeakers *>(user)->listSinks(Locked::inCallback(), ctx);
            },
            this);
        pulse::detach(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr));
        listSinks(held, c);
    };
    // A listing cut off by the loss may never reach its end. Were listingRunning left true, the
    // next onReady would only set listingAgain and request nothing. The empty list tells observers
    // that the local sinks are gone.
    connection.onLost = [this](const Locked &) {
        d->listingRunning = false;
        d->listingAgain = false;
        QMetaObject::invokeMethod(
            this, [this] { sinksListed({}); }, Qt::QueuedConnection);
    };
    connection.start();
}

PulseNetworkSpeakers::~PulseNetworkSpeakers()
{
    // Goes first because the callbacks on the loop thread use this object and its state.
    d->connection.close();
    {
        // Waits for a worker that is just posting; after this block none posts any more.
        const std::lock_guard<std::mutex> guard(d->owner->lock);
        d->owner->alive = false;
    }
    // Not joined: a name lookup inside libpulse may take long to give up, and the application
    // ends meanwhile. Each probe keeps what it uses.
    for (auto &[ticket, probe] : d->probes) {
        probe->cancel = true;
        // What belongs to the main thread goes here, not with the probe's last reference.
        probe->done = nullptr;
        probe->context.clear();
        if (probe->thread.joinable())
            probe->thread.detach();
    }
}

void PulseNetworkSpeakers::listSinks(const Locked &, pa_context *c)
{
    // A change while a listing runs is listed again once it ends, so that the last listing is
    // never older than the last change.
    if (d->listingRunning) {
        d->listingAgain = true;
        return;
    }
    d->listingRunning = true;
    d->listing.clear();
    // The callback comes once per sink with eol at 0, then a last time with eol positive at the
    // end or negative on an error.
    pulse::detach(pa_context_get_sink_info_list(
        c,
        [](pa_context *ctx, const pa_sink_info *info, int eol, void *user) {
            auto *self = static_cast<PulseNetworkSpeakers *>(user);
            State &s = *self->d;
            if (!eol && info) {
                s.listing.push_back(QString::fromUtf8(info->name));
                return;
            }
            // Cleared before the error check, so that a failed listing does not block later ones.
            s.listingRunning = false;
            if (eol < 0)
                return;
            // A copy for the main thread, since the vector may be refilled by the next listing
            // before the queued call runs.
            QStringList names(s.listing.begin(), s.listing.end());
            s.connection.setSettled(Locked::inCallback());
            QMetaObject::invokeMethod(
                self, [self, names] { self->sinksListed(names); }, Qt::QueuedConnection);
            // The flag is taken down before listing again. Three sink events during one listing
            // thus cause one further listing, not three.
            if (std::exchange(s.listingAgain, false))
                self->listSinks(Locked::inCallback(), ctx);
        },
        this));
}

void PulseNetworkSpeakers::sinksListed(QStringList sinks)
{
    // A connection made anew is news even when it lists the same sinks: what was on the old
    // server (a tunnel) may have to be made again.
    m_sinks = std::move(sinks);
    std::erase_if(d->observers, [](const Observer &o) { return !o.context; });
    // Iterates over a copy, because a callback may call observe and grow the vector. The context
    // is tested again in the loop since one callback may destroy another observer's context.
    const std::vector<Observer> observers = d->observers;
    for (const Observer &o : observers)
        if (o.context)
            o.changed();
}

// Does not call back at once; the first call comes with the next sinksListed.
void PulseNetworkSpeakers::observe(QObject *context, std::function<void()> changed)
{
    d->observers.push_back({context, std::move(changed)});
}

void PulseNetworkSpeakers::listOutputs(const network::Address &address, QObject *context, ListDone done)
{
    const int ticket = d->nextTicket++;
    auto probe = std::make_shared<Probe>();
    probe->context = context;
    probe->done = std::move(done);
    // A refused address is answered through the same queued path, so done never runs inside
    // listOutputs. Its probe has no thread, which is why probed tests joinable first.
    if (!network::isAcceptable(address)) {
        probe->result.failure = network::Failure{network::Problem::unknownHost, address.host};
        d->probes.emplace(ticket, std::move(probe));
        QMetaObject::invokeMethod(
            this, [this, ticket] { probed(ticket); }, Qt::QueuedConnection);
        return;
    }
    // Copied here so that the worker reads no member of this object, which may be gone by then.
    const auto limit = m_remoteTimeout;
    d->probes.emplace(ticket, probe);
    // The worker owns shares in the probe and the Owner, and uses this only under the Owner's lock
    // while alive is true.
    probe->thread = std::thread([this, probe, owner = d->owner, address, limit, ticket] {
        probe->result = network::probeServer(address, limit, probe->cancel);
        const std::lock_guard<std::mutex> guard(owner->lock);
        if (owner->alive && !probe->cancel)
            QMetaObject::invokeMethod(
                this, [this, ticket] { probed(ticket); }, Qt::QueuedConnection);
    });
}

void PulseNetworkSpeakers::probed(int ticket)
{
    const auto found = d->probes.find(ticket);
    if (found == d->probes.end())
        return;
    const std::shared_ptr<Probe> probe = found->second;
    // Taken out before done runs, so that done may itself start another listing. The local pointer
    // keeps the probe alive until the end.
    d->probes.erase(found);
    // The worker has posted its answer and is about to end, so this wait is short. Joining makes
    // its result readable here, and a thread still joinable on destruction would terminate the
    // program.
    if (probe->thread.joinable())
        probe->thread.join();
    if (probe->context)
        probe->done(probe->result.listing, probe->result.failure);
}

std::optional<QString> PulseNetworkSpeakers::tunnelArguments(const network::Tunnel &tunnel)
{
    // The names go into the argument string unquoted, where a space would begin another argument.
    if (!network::isAcceptable(tunnel.address) || !network::isPlainName(tunnel.remoteSink)
        || !network::isPlainName(tunnel.localSink))
        return std::nullopt;
    // For host h, port 4713, remote sink a and local sink b this gives "server=tcp:h:4713 sink=a
    // sink_name=b latency_msec=100".
    QString arguments = QStringLiteral("server=%1 sink=%2 sink_name=%3 latency_msec=%4")
                            .arg(network::serverString(tunnel.address), tunnel.remoteSink, tunnel.localSink)
                            .arg(tunnelLatencyMs);
    // 256 frames at 48000 per second are about 5.3 ms.
    QString properties = QStringLiteral("node.latency=%1/48000").arg(tunnelCycleFrames);
    // The other machine's words: in the form whose escaping both servers read alike.
    const QString description = tunnel.description.trimmed().left(200);
    if (!description.isEmpty())
        properties += QStringLiteral(" tunnel.remote.description=\"%1\"").arg(pulse::quotableDescription(description));
    // Single quotes hold the properties together as one argument, since they may contain spaces
    // and a double-quoted description.
    return arguments + QStringLiteral(" sink_properties='%1'").arg(properties);
}

// The outcome reaches done through loaded, from whichever comes first: the refusal, the server's
// reply or the timer. It is never called before this method returns.
void PulseNetworkSpeakers::addTunnel(const network::Tunnel &tunnel, QObject *context, AddDone done)
{
    const int ticket = d->nextTicket++;
    d->loads.emplace(ticket, Load{context, std::move(done)});
    const auto arguments = tunnelArguments(tunnel);
    if (!arguments) {
        QMetaObject::invokeMethod(
            this, [this, ticket, name = tunnel.remoteSink] { loaded(ticket, false, name); }, Qt::QueuedConnection);
        return;
    }
    bool sent = false;
    {
        // The lock covers both the ticket list and the request, so the reply callback cannot run
        // before the ticket is in place.
        auto held = d->connection.lock();
        if (pa_context *c = d->connection.context(held)) {
            d->tickets.push_back({this, ticket});
            const QByteArray text = arguments->toUtf8();
            pulse::detach(pa_context_load_module(
                c, tunnelModule, text.constData(),
                [](pa_context *ctx, std::uint32_t index, void *user) {
                    auto *t = static_cast<LoadTicket *>(user);
                    PulseNetworkSpeakers *owner = t->owner;
                    const int id = t->id;
                    const bool ok = index != PA_INVALID_INDEX;
                    const QString why = ok ? QString() : QString::fromUtf8(pa_strerror(pa_context_errno(ctx)));
                    // Matched by address, and only after owner and id were copied out, because t
                    // dangles from here on.
                    owner->d->tickets.remove_if([t](const LoadTicket &x) { return &x == t; });
                    QMetaObject::invokeMethod(
                        owner, [owner, id, ok, why, index] { owner->loaded(id, ok, why, index); },
                        Qt::QueuedConnection);
                },
                &d->tickets.back()));
            sent = true;
        }
    }
    if (!sent) {
        QMetaObject::invokeMethod(
            this, [this, ticket] { loaded(ticket, false, QStringLiteral("nicht verbunden")); }, Qt::QueuedConnection);
        return;
    }
    // A server that takes the request and never answers must not leave the caller waiting.
    QTimer::singleShot(pulse::roundTripTimeout, this, [this, ticket] { loaded(ticket, false, {}); });
}

// Ends a pending load. After a success the timer still fires, finds no entry and, with ok false,
// does nothing.
void PulseNetworkSpeakers::loaded(int ticket, bool ok, const QString &why, std::uint32_t module)
{
    const auto found = d->loads.find(ticket);
    if (found == d->loads.end()) {
        // The caller was told it failed when the server did not answer in time; a tunnel that
        // is made after all must not stay behind, unknown to anyone.
        if (ok && module != PA_INVALID_INDEX) {
            auto held = d->connection.lock();
            if (pa_context *c = d->connection.context(held))
                pulse::detach(pa_context_unload_module(c, module, nullptr, nullptr));
        }
        return;
    }
    const Load load = found->second;
    // Erased before done is called, so that done may add another tunnel.
    d->loads.erase(found);
    if (!load.context)
        return;
    if (ok)
        load.done(std::nullopt);
    else
        load.done(network::Failure{network::Problem::localServer, why});
}

// Blocks the caller until the server has answered or the time is up. Unloads every tunnel module
// with that sink name, and returns true as well when there is none.
bool PulseNetworkSpeakers::removeTunnel(const QString &localSink)
{
    if (!network::isPlainName(localSink))
        return false;
    auto held = d->connection.lock();
    pa_context *c = d->connection.context(held);
    if (!c)
        return false;
    // Fixed once, so listing and unloading share a single time limit instead of getting one each.
    const auto deadline = pulse::Clock::now() + pulse::roundTripTimeout;
    // Lives on this stack frame while callbacks on the loop thread write to it, so no operation
    // may still be pending when the method returns.
    struct Listed {
        const pulse::PulseConnection *connection = nullptr;
        std::vector<std::uint32_t> modules;
        QString sink;
        bool done = false;
        int unloading = 0;
        bool failed = false;
    } listed;
    listed.sink = localSink;
    listed.connection = &d->connection;
    pulse::Operation listing(pa_context_get_module_info_list(
        c,
        [](pa_context *, const pa_module_info *info, int eol, void *user) {
            auto *l = static_cast<Listed *>(user);
            if (eol) {
                l->done = true;
                if (eol < 0)
                    l->failed = true;
            } else if (info && info->name && qstrcmp(info->name, tunnelModule) == 0 && info->argument
                       && argumentNames(QString::fromUtf8(info->argument), l->sink)) {
                l->modules.push_back(info->index);
            }
            l->connection->signal(Locked::inCallback());
        },
        &listed));
    const unsigned generation = d->connection.generation(held);
    // A new generation means the connection is no longer the one that was asked, so the wait ends
    // even though no answer came.
    const auto signalled = [&] { return listed.done || d->connection.generation(held) != generation; };
    const auto waitFor = [&](const std::function<bool()> &done) {
        return d->connection.waitUntil(held, deadline, done);
    };
    // Reached with done still false after a timeout or a changed connection; the cancel keeps the
    // callback from writing to listed afterwards.
    if (!listing || !waitFor(signalled) || !listed.done || listed.failed) {
        if (listing)
            pa_operation_cancel(listing.get());
        return false;
    }
    listing.reset();
    std::vector<pulse::Operation> unloads;
    // Set before the requests go out, as each reply counts it down. With no match it is 0 and the
    // wait below has nothing to wait for.
    listed.unloading = int(listed.modules.size());
    for (std::uint32_t index : listed.modules)
        unloads.emplace_back(pa_context_unload_module(
            c, index,
            [](pa_context *, int success, void *user) {
                auto *l = static_cast<Listed *>(user);
                // A refused unload counts as answered too, so it does not hold up the wait: with
                // two modules and one refusal the count reaches 0, failed is true and the result
                // is false.
                --l->unloading;
                if (!success)
                    l->failed = true;
                l->connection->signal(Locked::inCallback());
            },
            &listed));
    const bool answered =
        waitFor([&] { return listed.unloading <= 0 || d->connection.generation(held) != generation; });
    if (!answered || listed.unloading > 0) {
        for (pulse::Operation &op : unloads)
            if (op)
                pa_operation_cancel(op.get());
        return false;
    }
    return !listed.failed;
}

void PulseNetworkSpeakers::discover(QObject *context,
                                    std::function<void(const QList<network::DiscoveredServer> &)> changed)
{
    // One browser serves all callers. It is connected before it starts, so that its first
    // announcement is not missed.
    if (!d->browser) {
        d->browser = std::make_unique<AvahiBrowser>();
        connect(d->browser.get(), &AvahiBrowser::serversChanged, this, [this] {
            std::erase_if(d->discoveryObservers, [](const DiscoveryObserver &o) { return !o.context; });
            // A copy, as a callback may call discover and add to the vector.
            const auto observers = d->discoveryObservers;
            for (const DiscoveryObserver &o : observers)
                if (o.context)
                    o.changed(d->browser->servers());
        });
        d->browser->start();
    }
    d->discoveryObservers.push_back({context, std::move(changed)});
    // Servers found earlier bring no new signal, so a late caller is handed the present list.
    // While it is empty the caller hears nothing until serversChanged.
    if (!d->browser->servers().isEmpty())
        // Queued on this object, not on the observer's context, which may outlive it.
        QMetaObject::invokeMethod(
            this,
            [this, context = QPointer<QObject>(context)] {
                if (!context)
                    return;
                for (const DiscoveryObserver &o : d->discoveryObservers)
                    if (o.context == context)
                        o.changed(d->browser->servers());
            },
            Qt::QueuedConnection);
}
