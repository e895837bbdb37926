/*
 * Reads a remote sound server's sinks and default sink through a private libpulse main loop that
 * the calling thread turns by hand. probeServer connects, waits for the context to settle, then
 * starts two queries together, whose callbacks fill one Collected on its stack. Both waits share a
 * deadline fixed at entry, so a slow connect leaves less time for the listing. The result carries
 * either a listing or a failure.
 */
#include "platform/network/RemoteProbe.h"

#include <pulse/pulseaudio.h>

#include <memory>

namespace network {

namespace {

using Clock = std::chrono::steady_clock;

struct Free {
    void operator()(pa_mainloop *loop) const { pa_mainloop_free(loop); }
    void operator()(pa_context *context) const
    {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    void operator()(pa_proplist *list) const { pa_proplist_free(list); }
    void operator()(pa_operation *op) const { pa_operation_unref(op); }
};

// The same error reads differently by phase: a connection lost before the context was ready counts
// as refused, one lost afterwards as goneAway. Access, timeout and invalid-server errors keep
// their meaning in both.
Failure failureFor(int error, bool wasReady)
{
    const QString detail = QString::fromUtf8(pa_strerror(error));
    switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
        return {wasReady ? Problem::goneAway : Problem::refused, detail};
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
        return {Problem::authentication, detail};
    case PA_ERR_TIMEOUT:
        return {Problem::timeout, detail};
    case PA_ERR_INVALIDSERVER:
        return {Problem::unknownHost, detail};
    default:
        return {wasReady ? Problem::goneAway : Problem::refused, detail};
    }
}

struct Collected {
    Listing listing;
    bool serverInfoDone = false;
    bool sinksDone = false;
};

} // namespace

QString serverString(const Address &address)
{
    // A colon in the host marks an IPv6 literal; the brackets keep its own colons apart from the
    // one before the port.
    if (address.host.contains(QLatin1Char(':')))
        return QStringLiteral("tcp6:[%1]:%2").arg(address.host).arg(address.port);
    return QStringLiteral("tcp:%1:%2").arg(address.host).arg(address.port);
}

ProbeResult probeServer(const Address &address, std::chrono::milliseconds limit, const std::atomic<bool> &cancel)
{
    const auto deadline = Clock::now() + limit;
    std::unique_ptr<pa_mainloop, Free> loop(pa_mainloop_new());
    if (!loop)
        return {std::nullopt, Failure{Problem::localServer, QStringLiteral("libpulse")}};
    std::unique_ptr<pa_proplist, Free> props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "Orvalune");
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, "org.orvalune.Orvalune");
    // Declared after the loop so that it is destroyed first: the context works through the loop's
    // API and must not outlive it.
    std::unique_ptr<pa_context, Free> context(
        pa_context_new_with_proplist(pa_mainloop_get_api(loop.get()), "Orvalune", props.get()));
    if (!context)
        return {std::nullopt, Failure{Problem::localServer, QStringLiteral("libpulse")}};
    const QByteArray server = serverString(address).toUtf8();
    // This only starts connecting; the outcome shows in the context's state once the loop turns.
    if (pa_context_connect(context.get(), server.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return {std::nullopt, failureFor(pa_context_errno(context.get()), false)};

    // Runs the loop in short slices, so that a cancel is seen soon; false on timeout or cancel.
    const auto runUntil = [&](const auto &done) {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0 || cancel.load())
                return false;
            // Each wait is capped at 50000 µs, which bounds how late a cancel is noticed. With 120
            // ms left and no events, the waits are about 50, 50 and 20 ms.
            const auto slice = std::min<long long>(left.count(), 50000);
            if (pa_mainloop_prepare(loop.get(), int(slice)) < 0 || pa_mainloop_poll(loop.get()) < 0
                || pa_mainloop_dispatch(loop.get()) < 0)
                return false;
        }
        return true;
    };
    const auto state = [&] { return pa_context_get_state(context.get()); };

    // A failed context also ends this wait, so a refusal is reported at once with its own error
    // instead of as a timeout.
    if (!runUntil([&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }))
        return {std::nullopt, Failure{Problem::timeout, {}}};
    if (state() != PA_CONTEXT_READY)
        return {std::nullopt, failureFor(pa_context_errno(context.get()), false)};

    // The callbacks write here through a raw pointer. They run on this thread while runUntil
    // dispatches the loop, so the flags need no lock.
    Collected collected;
    std::unique_ptr<pa_operation, Free> info(pa_context_get_server_info(
        context.get(),
        [](pa_context *, const pa_server_info *answer, void *user) {
            auto *c = static_cast<Collected *>(user);
            if (answer && answer->default_sink_name)
                c->listing.defaultOutput = QString::fromUtf8(answer->default_sink_name);
            c->serverInfoDone = true;
        },
        &collected));
    std::unique_ptr<pa_operation, Free> sinks(pa_context_get_sink_info_list(
        context.get(),
        [](pa_context *, const pa_sink_info *sink, int eol, void *user) {
            auto *c = static_cast<Collected *>(user);
            // The list ends with one extra call that has eol set and carries no sink, so a server
            // without sinks completes too, with an empty list.
            if (eol) {
                c->sinksDone = true;
                return;
            }
            if (sink)
                c->listing.outputs.append({QString::fromUtf8(sink->name),
                                           QString::fromUtf8(sink->description ? sink->description : sink->name)});
        },
        &collected));
    if (!info || !sinks)
        return {std::nullopt, failureFor(pa_context_errno(context.get()), true)};
    const bool done =
        runUntil([&] { return (collected.serverInfoDone && collected.sinksDone) || !PA_CONTEXT_IS_GOOD(state()); });
    // Checked before done, because losing the connection also makes runUntil return true, possibly
    // with only part of the answers collected.
    if (state() != PA_CONTEXT_READY)
        return {std::nullopt, failureFor(pa_context_errno(context.get()), true)};
    if (!done)
        return {std::nullopt, Failure{Problem::timeout, {}}};
    return {collected.listing, std::nullopt};
}

} // namespace network
