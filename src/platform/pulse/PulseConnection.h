#pragma once

#include <pulse/pulseaudio.h>

#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcPulse)

namespace pulse {

using Clock = std::chrono::steady_clock;

// How long one exchange with the server may take before the caller gives up on it.
inline constexpr std::chrono::milliseconds roundTripTimeout{2000};

// One owner for every libpulse handle.
struct Release {
    void operator()(pa_operation *op) const { pa_operation_unref(op); }
    void operator()(pa_proplist *list) const { pa_proplist_free(list); }
    void operator()(pa_stream *stream) const { pa_stream_unref(stream); }
    void operator()(pa_context *context) const;
    void operator()(pa_threaded_mainloop *loop) const;
};
using Operation = std::unique_ptr<pa_operation, Release>;
// For a request whose answer nobody waits for: the server carries it out all the same.
inline void detach(pa_operation *op)
{
    if (op)
        pa_operation_unref(op);
}
using Proplist = std::unique_ptr<pa_proplist, Release>;
using Stream = std::unique_ptr<pa_stream, Release>;

// Proof that the loop's lock is held. Whatever touches state that the loop thread also
// touches takes one, so that the requirement is in the type rather than in a comment.
class Locked {
public:
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    // For libpulse callbacks: the loop runs them with its lock held.
    static const Locked &inCallback();

protected:
    Locked() = default;
    ~Locked() = default;
};

// Holds the loop's lock for its scope. Never made on the loop thread itself.
class LoopLock final : public Locked {
public:
    explicit LoopLock(pa_threaded_mainloop *loop);
    ~LoopLock();

private:
    pa_threaded_mainloop *m_loop;
};

// The one connection to the sound server of a client of ours: libpulse's threaded main loop,
// its context, the application identity the server and the desktop's mixers show, waits
// bounded in time, and what happens when the server goes away or stops answering.
//
// With `Reconnect::automatically` the connection is made at start() and made again on a
// timer whenever it is lost, until the object is destroyed. With `Reconnect::onDemand` it is
// made by ensureReady() and left alone when lost.
class PulseConnection : public QObject {
    Q_OBJECT
public:
    enum class Reconnect { automatically, onDemand };

    // An empty address connects to the desktop's server (PULSE_SERVER or the default socket).
    PulseConnection(QString server, Reconnect policy, QObject *parent = nullptr);
    ~PulseConnection() override;
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    // False when libpulse could not even start its thread; every call then fails.
    bool hasLoop() const { return m_loop != nullptr; }
    LoopLock lock() const { return LoopLock(m_loop.get()); }
    pa_threaded_mainloop *loop() const { return m_loop.get(); }

    // Run on the loop thread with the lock held: once a connection is ready, and when one
    // that was ready or being made goes away. Set before start().
    std::function<void(const Locked &, pa_context *)> onReady;
    std::function<void(const Locked &)> onLost;

    // Main thread. Begins connecting (Reconnect::automatically).
    void start();
    // Main thread. Ends the connection for good: no callback runs afterwards. The owner calls
    // it before its own state goes, since callbacks reach that state.
    void close();

    // The context while it is ready, else null.
    pa_context *context(const Locked &) const;
    // Changes whenever a connection goes away: a wait begun under another generation has
    // lost the server it was waiting for.
    unsigned generation(const Locked &) const { return m_generation; }

    // The owner's word that the new connection is fully set up (its first listings are in).
    // A connection that does not get there within a few seconds is given up and retried.
    void setSettled(const Locked &);
    bool isSettled(const Locked &) const { return m_settled; }

    // Wakes every wait, after a callback changed what a wait looks at.
    void signal(const Locked &) const;
    // Waits until `done` holds or the deadline passes; `done` runs with the lock held.
    bool waitUntil(LoopLock &, Clock::time_point deadline, const std::function<bool()> &done) const;

    // Reconnect::onDemand: a ready connection, made anew if the last one failed; the
    // server's error text otherwise.
    std::optional<QString> ensureReady(LoopLock &, Clock::time_point deadline);
    // Ends the current connection; Reconnect::automatically tries again on its timer.
    void dropConnection(const Locked &);

    // A server that let an exchange run past its deadline is taken as not answering: callers
    // fail at once instead of each waiting the full time, until it answers again. One that
    // stays silent for `silenceLimit` is given up and connected afresh.
    void noteNoAnswer(const Locked &);
    bool isAnswering(const Locked &) const { return !m_silentSince; }
    static constexpr std::chrono::milliseconds silenceLimit{10000};

private:
    bool open(const Locked &);
    void connectNow(); // main thread
    void retryLater(); // any thread
    void lose(const Locked &);
    void release(const Locked &);
    void onState(pa_context *context);

    QString m_server;
    Reconnect m_policy;
    std::unique_ptr<pa_threaded_mainloop, Release> m_loop;
    std::unique_ptr<pa_context, Release> m_context; // guarded by the loop's lock
    QTimer m_retryTimer;
    QTimer m_settleWatchdog;
    QTimer m_silenceWatchdog;
    unsigned m_generation = 0; // guarded by the loop's lock
    bool m_settled = false;    // guarded by the loop's lock
    bool m_ending = false;     // guarded by the loop's lock
    int m_openError = 0;       // why the last open() failed
    bool m_live = false;
    bool m_unreachableTold =
        false; // one warning until the next connection, not one per retry       // a context was opened and has not been lost; guarded by the loop's lock
    std::optional<Clock::time_point> m_silentSince; // guarded by the loop's lock
};

} // namespace pulse
