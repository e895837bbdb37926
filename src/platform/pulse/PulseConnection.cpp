/*
 * Keeps one libpulse context alive on a threaded main loop and lets two threads share it. State
 * changes arrive on the loop thread in onState, which runs the owner's hooks and wakes waits;
 * timers belong to the object's own thread, so code that may run on the loop thread reaches them
 * through queued calls. Opening, losing and dropping a connection all happen under the loop's
 * lock, which the Locked arguments attest. Timer-driven retries go from retryLater to connectNow
 * to open, while on-demand callers go through ensureReady and wait there.
 */
#include "platform/pulse/PulseConnection.h"

#include <QMetaObject>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcPulse, "orvalune.pulse", QtInfoMsg)

namespace pulse {

namespace {

constexpr auto retryInterval = std::chrono::milliseconds(250);
constexpr auto settleTimeout = std::chrono::milliseconds(3000);
// A server that takes longer than that for every hand-shake (a desktop's whole session starting
// at once) would never be connected if each try were given up as soon: each one waits twice as
// long as the one before, up to this.
constexpr auto longestSettleTimeout = std::chrono::milliseconds(24000);

// Locked has a protected constructor, so a derived type is needed to make a token without taking
// the lock. Callbacks need exactly that, as the loop already holds it for them.
class CallbackLock final : public Locked {};

QString errorText(int error)
{
    return QString::fromUtf8(pa_strerror(error));
}

} // namespace

// The callbacks are cleared first because disconnecting changes the context's state, which would
// otherwise call back into the owner in the middle of its teardown.
void Release::operator()(pa_context *context) const
{
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

// Stopping joins the loop thread, so the caller must not hold the loop's lock here: the thread may
// need it to finish.
void Release::operator()(pa_threaded_mainloop *loop) const
{
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

const Locked &Locked::inCallback()
{
    static const CallbackLock token;
    return token;
}

// A null loop gives a lock that does nothing, so callers may take it even when the constructor
// could not start the loop thread.
LoopLock::LoopLock(pa_threaded_mainloop *loop) : m_loop(loop)
{
    if (m_loop)
        pa_threaded_mainloop_lock(m_loop);
}

LoopLock::~LoopLock()
{
    if (m_loop)
        pa_threaded_mainloop_unlock(m_loop);
}

PulseConnection::PulseConnection(QString server, Reconnect policy, QObject *parent)
    : QObject(parent),
      m_server(std::move(server)),
      m_policy(policy)
{
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(retryInterval);
    connect(&m_retryTimer, &QTimer::timeout, this, &PulseConnection::connectNow);
    m_settleWatchdog.setSingleShot(true);
    m_settleWatchdog.setInterval(settleTimeout);
    connect(&m_settleWatchdog, &QTimer::timeout, this, [this] {
        // The loop thread may have settled the connection between the timer firing and this lock,
        // so the state is checked again under it.
        auto held = lock();
        if (!m_settled && m_context) {
            qCWarning(lcPulse, "sound server did not finish connecting within %lld ms; trying again",
                      static_cast<long long>(m_settleWatchdog.interval()));
            // Successive tries get 3000, 6000, 12000 and then 24000 ms, where the limit stays
            // until setSettled puts it back to 3000.
            m_settleWatchdog.setInterval(std::min(m_settleWatchdog.intervalAsDuration() * 2, longestSettleTimeout));
            dropConnection(held);
        }
    });
    m_silenceWatchdog.setSingleShot(true);
    m_silenceWatchdog.setInterval(silenceLimit);
    connect(&m_silenceWatchdog, &QTimer::timeout, this, [this] {
        auto held = lock();
        if (m_silentSince && Clock::now() - *m_silentSince >= silenceLimit) {
            qCWarning(lcPulse, "sound server silent for %lld ms; connecting afresh",
                      static_cast<long long>(silenceLimit.count()));
            dropConnection(held);
        }
    });

    pa_threaded_mainloop *loop = pa_threaded_mainloop_new();
    if (!loop)
        return;
    pa_threaded_mainloop_set_name(loop, "orvalune-pulse");
    // A loop whose thread never started is freed directly; m_loop only takes one that runs, so its
    // deleter has a thread to stop.
    if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_free(loop);
        return;
    }
    m_loop.reset(loop);
}

PulseConnection::~PulseConnection()
{
    // close() gives the lock back when it returns, which must come before the loop is stopped on
    // the next line.
    close();
    m_loop.reset();
}

void PulseConnection::close()
{
    if (!m_loop)
        return;
    auto held = lock();
    // Stops a retry already queued or timed from opening again: connectNow checks this flag under
    // the same lock. With m_live cleared as well, onLost is not run for a connection ended on
    // purpose.
    m_ending = true;
    m_live = false;
    m_context.reset();
}

void PulseConnection::start()
{
    if (m_policy == Reconnect::automatically)
        connectNow();
}

pa_context *PulseConnection::context(const Locked &) const
{
    return m_context && pa_context_get_state(m_context.get()) == PA_CONTEXT_READY ? m_context.get() : nullptr;
}

// May be called on the loop thread, so the watchdog is stopped through a queued call. The interval
// goes back to its start value, so that a later reconnect does not inherit a doubled one.
void PulseConnection::setSettled(const Locked &held)
{
    m_settled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_settleWatchdog.stop();
            m_settleWatchdog.setInterval(settleTimeout);
        },
        Qt::QueuedConnection);
    signal(held);
}

void PulseConnection::signal(const Locked &) const
{
    if (m_loop)
        pa_threaded_mainloop_signal(m_loop.get(), 0);
}

// Waiting gives up the loop's lock and takes it back before returning, so other guarded state may
// have changed by then. The libpulse wait has no timeout of its own; a time event on the loop
// supplies one by signalling. A condition that already holds succeeds even after the deadline, and
// less than 1 µs left is cut to 0 and counts as passed.
bool PulseConnection::waitUntil(LoopLock &, Clock::time_point deadline, const std::function<bool()> &done) const
{
    if (done())
        return true;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !m_loop)
        return false;
    struct Alarm {
        pa_threaded_mainloop *loop;
        bool rang = false;
    } alarm{m_loop.get()};
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(left.count()));
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop.get());
    pa_time_event *event = api->time_new(
        api, &when,
        [](pa_mainloop_api *, pa_time_event *, const timeval *, void *user) {
            auto *a = static_cast<Alarm *>(user);
            a->rang = true;
            pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    bool result = done();
    // A wake-up may be meant for another wait, so the condition is tested after each one,
    // including the alarm's own.
    while (!result && !alarm.rang) {
        pa_threaded_mainloop_wait(m_loop.get());
        result = done();
    }
    // The event points at the alarm on this stack frame, so it has to go before the function
    // returns. The lock held here keeps its callback from running meanwhile.
    api->time_free(event);
    return result;
}

bool PulseConnection::open(const Locked &held)
{
    // Ends whatever came before, including a failed context that onState had to leave in place.
    release(held);
    Proplist props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "Orvalune");
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, "org.orvalune.Orvalune");
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ICON_NAME, "org.orvalune.Orvalune");
    m_context.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop.get()), "Orvalune", props.get()));
    if (!m_context) {
        m_openError = PA_ERR_INTERNAL;
        return false;
    }
    pa_context_set_state_callback(
        m_context.get(), [](pa_context *c, void *self) { static_cast<PulseConnection *>(self)->onState(c); }, this);
    const QByteArray server = m_server.toUtf8();
    // Never spawn a server: a missing one is waited for, as the desktop's sound goes nowhere else.
    if (pa_context_connect(m_context.get(), m_server.isEmpty() ? nullptr : server.constData(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr)
        < 0) {
        // The error is read before the reset, since it is stored in the context.
        m_openError = pa_context_errno(m_context.get());
        m_context.reset();
        return false;
    }
    m_live = true;
    return true;
}

void PulseConnection::connectNow()
{
    if (!m_loop)
        return;
    auto held = lock();
    if (m_ending)
        return;
    if (!open(held)) {
        // The exchange lets the warning through once; the flag is cleared when a context becomes
        // ready, not at each 250 ms retry.
        if (!std::exchange(m_unreachableTold, true))
            qCWarning(lcPulse, "sound server not reachable (%s); trying again every %lld ms", pa_strerror(m_openError),
                      static_cast<long long>(retryInterval.count()));
        retryLater();
        return;
    }
    m_settleWatchdog.start();
}

// Queued because onState calls it on the loop thread. Both watchdogs timed the connection that
// just ended, and starting the retry timer again merely restarts it, so several requests lead to
// one attempt.
void PulseConnection::retryLater()
{
    if (m_policy != Reconnect::automatically)
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_settleWatchdog.stop();
            m_silenceWatchdog.stop();
            m_retryTimer.start();
        },
        Qt::QueuedConnection);
}

// The m_live check makes this run once per opened connection: after a failure reported by onState,
// the release() in the next open() neither raises the generation nor calls onLost again. Waits
// woken by the signal still need the lock, so they go on only after onLost has finished.
void PulseConnection::lose(const Locked &held)
{
    if (!m_live)
        return;
    m_live = false;
    m_settled = false;
    m_silentSince.reset();
    ++m_generation;
    signal(held);
    if (onLost)
        onLost(held);
}

void PulseConnection::release(const Locked &held)
{
    lose(held);
    m_context.reset();
}

void PulseConnection::dropConnection(const Locked &held)
{
    if (!m_context)
        return;
    release(held);
    retryLater();
}

void PulseConnection::onState(pa_context *c)
{
    // Ignores a context that is no longer the current one.
    if (c != m_context.get() || m_ending)
        return;
    const Locked &held = Locked::inCallback();
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        m_unreachableTold = false;
        // On demand there is no owner's setup to wait for, so ready already means settled;
        // otherwise the owner calls setSettled.
        if (m_policy == Reconnect::onDemand)
            m_settled = true;
        if (onReady)
            onReady(held, c);
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // Must come before lose(), which clears m_settled. An attempt that never settled leaves
        // the flag alone, and a loss told here also silences the warning of the retries that
        // follow.
        if (m_settled && !std::exchange(m_unreachableTold, true))
            qCWarning(lcPulse, "sound server connection lost (%s)", pa_strerror(pa_context_errno(c)));
        // The context itself is released by the next attempt: it is inside its own callback here.
        lose(held);
        retryLater();
        break;
    default:
        break;
    }
    signal(held);
}

std::optional<QString> PulseConnection::ensureReady(LoopLock &held, Clock::time_point deadline)
{
    if (!m_loop)
        return errorText(PA_ERR_INTERNAL);
    if (context(held))
        return std::nullopt;
    // A live context that is not ready yet is an attempt under way, and the wait below joins it
    // instead of starting another.
    if (!m_live && !open(held))
        return errorText(m_openError);
    const bool settled = waitUntil(held, deadline, [this] {
        const pa_context_state_t s = pa_context_get_state(m_context.get());
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (settled && pa_context_get_state(m_context.get()) == PA_CONTEXT_READY)
        return std::nullopt;
    // The text is taken before release() frees the context. Releasing also clears m_live, so the
    // next call opens a new connection instead of waiting on this one.
    const QString text = errorText(settled ? pa_context_errno(m_context.get()) : PA_ERR_TIMEOUT);
    release(held);
    return text;
}

// Only the first call of a silent spell counts, so later ones neither push m_silentSince forward
// nor send another probe. Dropping the probe's handle at the end does not cancel the request; its
// callback clears the silence and wakes the waits.
void PulseConnection::noteNoAnswer(const Locked &)
{
    if (m_silentSince || !m_context)
        return;
    qCWarning(lcPulse, "sound server did not answer in time; calls fail at once until it does");
    m_silentSince = Clock::now();
    QMetaObject::invokeMethod(
        this, [this] { m_silenceWatchdog.start(); }, Qt::QueuedConnection);
    // Whatever reply comes first shows that the server answers again.
    Operation probe(pa_context_get_server_info(
        m_context.get(),
        [](pa_context *c, const pa_server_info *, void *self) {
            auto *connection = static_cast<PulseConnection *>(self);
            if (c != connection->m_context.get())
                return;
            if (connection->m_silentSince)
                qCInfo(lcPulse, "sound server answers again");
            connection->m_silentSince.reset();
            connection->signal(Locked::inCallback());
        },
        this));
}

} // namespace pulse
