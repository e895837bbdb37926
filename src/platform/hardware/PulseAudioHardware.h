#pragma once

#include "platform/hardware/MultiOutputPlan.h"
#include "platform/hardware/PropertyAnswers.h"
#include "platform/hardware/ServerMirror.h"
#include "platform/pulse/PulseConnection.h"
#include "ports/AudioHardware.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

// The hardware property layer answered by a PulseAudio or PipeWire pulse server.
//
// libpulse runs in its own thread (pulse::PulseConnection). That thread keeps a mirror of the
// server's sinks, sources, modules and default sink, current through subscription events;
// reads on the Qt main thread are answered from the mirror under the loop's lock, without a
// round trip. Writes and building the multi-output are round trips, each step waiting for the
// one it depends on, all within one bounded wait; their effect is in the mirror before the
// call returns. A reply that comes after its wait gave up is not forgotten: what it created
// is removed, a default it changed is put back. On PipeWire the members stay muted while their
// loopbacks start (see holdSilent). Listeners always run on the Qt main thread.
class PulseAudioHardware : public QObject, public hal::AudioHardware {
    Q_OBJECT
public:
    // `aggregateUID` names the multi-output device that is this system's own: the only sink it
    // removes, and the one whose left-overs it cleans up. An empty address connects to the
    // user's server.
    explicit PulseAudioHardware(QString aggregateUID, const QString &server = {}, QObject *parent = nullptr);
    // Whether the constructor waits (bounded) for the server's first listing. Without the wait
    // the listing arrives through the listeners, and until it is in or the wait's bound has
    // passed kAudioHardwarePropertyServerIsReachable reads kAudioHardwareServerConnecting.
    enum class FirstListing { waited, inBackground };
    PulseAudioHardware(QString aggregateUID, FirstListing first, const QString &server = {}, QObject *parent = nullptr);
    ~PulseAudioHardware() override;

    static constexpr std::chrono::milliseconds roundTripTimeout = pulse::roundTripTimeout;

    // True while connected and the mirror holds the server's state; what
    // kAudioHardwarePropertyServerIsReachable reads.
    bool isConnected() const { return m_synced; }

    // hal::AudioHardware
    hal::OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                      std::uint32_t *outSize) override;
    hal::OSStatus getPropertyData(hal::AudioObjectID object, const hal::PropertyAddress &address, std::uint32_t *ioSize,
                                  void *outData) override;
    hal::OSStatus setPropertyData(hal::AudioObjectID object, const hal::PropertyAddress &address, std::uint32_t size,
                                  const void *data) override;
    bool hasProperty(hal::AudioObjectID object, const hal::PropertyAddress &address) override;
    hal::OSStatus isPropertySettable(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                     bool *outSettable) override;
    hal::OSStatus addPropertyListenerBlock(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                           hal::PropertyListenerBlock block) override;
    hal::OSStatus createAggregateDevice(const QVariantMap &description, hal::AudioObjectID *outDevice) override;
    hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device) override;
    // The round trips of what is begun run on a thread of their own, one call after the other.
    void beginAggregateDevice(const QVariantMap &description, hal::AggregateCreated done) override;
    void beginSetPropertyData(hal::AudioObjectID object, const hal::PropertyAddress &address, std::uint32_t size,
                              const void *data, hal::Completed done) override;
    void beginDestroyAggregateDevice(hal::AudioObjectID device, hal::Completed done) override;
    void finishBegun() override;
    // Reads in the bracket share one hold of the loop's lock, taken at the first of them;
    // whatever waits for the server (a write, a creation) lets go of it first.
    void beginReads() override;
    void endReads() override;

    struct Request;

private:
    using RequestPtr = std::shared_ptr<Request>;
    using Issue = std::function<pa_operation *(pa_context *, Request *)>;

    // Mirror upkeep, on the loop thread.
    void onReady(const pulse::Locked &, pa_context *context);
    void onLost(const pulse::Locked &);
    void onEvent(const pulse::Locked &, pa_context *context, int type, std::uint32_t index);
    void listed(const pulse::Locked &);
    void setSynced(const pulse::Locked &, bool synced);
    void endConnecting(const pulse::Locked &);
    pulse::ServerMirror::Changes take(const pulse::Locked &, const pa_sink_info *info);
    pulse::ServerMirror::Changes take(const pulse::Locked &, const pa_source_info *info);
    pulse::ServerMirror::Changes take(const pulse::Locked &, const pa_module_info *info);
    pulse::ServerMirror::Changes take(const pulse::Locked &, const pa_card_info *info);
    template <typename Info, bool initial>
    static void infoReply(pa_context *, const Info *info, int eol, void *self);
    template <bool initial>
    static void serverReply(pa_context *, const pa_server_info *info, void *self);
    void changed(const pulse::Locked &, pulse::ServerMirror::Changes changes);
    void removeLeftovers(const pulse::Locked &);
    void deliverNotifications();
    // Runs `work` on the builder thread and then what it returns on the main thread.
    void onBuilder(std::function<std::function<void()>()> work);
    // True when there was anything to deliver.
    bool deliverFinished();

    // Round trips, on the main thread. A request lives until its reply comes, also when its
    // wait gave up on it.
    RequestPtr issue(const pulse::Locked &, const Issue &start);
    bool await(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline,
               const std::vector<RequestPtr> &requests);
    bool waitForMirror(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()> &settled);
    // Sends one request and waits for it; false when no reply came.
    bool call(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline, const Issue &start,
              RequestPtr *out = nullptr);
    void reply(Request *request, bool ok, std::uint32_t index);
    void lateReply(const pulse::Locked &, pa_context *context, const Request &request);
    bool refreshSink(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline, std::uint32_t index);
    bool refreshServer(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline);
    hal::OSStatus setDefaultSink(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline,
                                 const QString &name);
    // Unloads the loopbacks, then the sink's module, and waits until the server has removed them.
    hal::OSStatus unload(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline,
                         const std::vector<std::uint32_t> &loopbacks, std::uint32_t sinkModule, std::uint32_t sinkIndex,
                         std::uint32_t monitorIndex);
    // Asks the server to unload these modules, without waiting.
    void unloadSoon(const pulse::Locked &, const std::vector<std::uint32_t> &modules);
    void holdSilent(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline,
                    const std::vector<pulse::PlanMember> &members);
    void releaseHeld(const pulse::Locked &);
    void releaseHeldNow(pulse::LoopLock &, std::chrono::steady_clock::time_point deadline);
    void releaseHeldAfter(const pulse::Locked &, std::chrono::milliseconds delay);
    void cancelHoldTimer(const pulse::Locked &);
    pa_context *readyContext(const pulse::Locked &) const;
    pulse::AnswerContext answerContext(const pulse::Locked &) const;
    static void successReply(pa_context *, int success, void *request);
    static void indexReply(pa_context *, std::uint32_t index, void *request);

    // Main thread: the lock for a read, the bracket's own while one is open.
    const pulse::Locked &readLock(std::optional<pulse::LoopLock> &own);
    // For a call that waits for the server: a wait under a lock also held by the bracket would
    // never let the loop thread in.
    pulse::LoopLock lockToWait();

    pulse::ServerMirror &mirror(const pulse::Locked &) { return m_mirror; }
    const pulse::ServerMirror &mirror(const pulse::Locked &) const { return m_mirror; }

    pulse::PulseConnection m_connection;
    const QString m_aggregateUID;

    // Guarded by the loop's lock.
    pulse::ServerMirror m_mirror;
    // Each endpoint's kind and shown name, kept until what they are read from changes: working
    // them out copies and searches its property lists.
    struct Derived {
        pulse::ServerMirror::Revision revision;
        hal::FourCharCode transport = 0;
        QString shownName;
    };
    const Derived &derived(const pulse::Locked &, const pulse::Endpoint &e) const;
    mutable std::unordered_map<hal::AudioObjectID, Derived> m_derived;
    std::list<RequestPtr> m_requests;
    // The members of the aggregate this process built, each with its loopback module.
    std::vector<std::pair<QString, std::uint32_t>> m_builtMembers;
    int m_listingsPending = 0;
    bool m_onPipeWire = false;
    // Members kept muted while their loopbacks start, each with whether to unmute it after.
    std::map<QString, bool> m_held;
    // Held members unmuted on release whose unmute the mirror does not show yet: a hold that
    // starts in between must not take them for muted by the user and keep them silent.
    std::set<QString> m_unmuting;
    pa_time_event *m_holdTimer = nullptr;
    static constexpr std::chrono::milliseconds holdMargin{150};
    // PipeWire's tunnel empties its remote buffer when its last loopback goes and fills it again
    // with silence; linked again before that has come back over the network, as when a zone
    // follows another at once, the remote runs dry at the start and the tunnel plays up to half
    // its latency early from then on. On loopback TCP that happened at one start in eight
    // without a rest, and at none of 68 after 50 to 150 ms.
    static constexpr std::chrono::milliseconds tunnelRest{100};
    std::chrono::steady_clock::time_point m_releasedAt;
    // Bounds the wait for PipeWire's session manager to take a new default: a few ms is usual,
    // close to a second with hundreds of nodes. The controller writes the default through the
    // worker, so the wait holds up no window, only the steps after it and their replies.
    static constexpr std::chrono::milliseconds defaultTakenTimeout{1500};
    // A connection went away while a load was unanswered: what the server carried out of it
    // has no owner, and the next connection removes it.
    bool m_loadsAbandoned = false;

    // Main thread only.
    int m_readDepth = 0;
    std::optional<pulse::LoopLock> m_readHold;

    std::atomic<bool> m_synced{false};
    // The first connection is still being made, without anyone waiting for it.
    std::atomic<bool> m_connecting{false};
    std::atomic<bool> m_notifyPending{false};
    std::atomic<bool> m_devicesChanged{false};
    std::atomic<bool> m_defaultChanged{false};
    std::atomic<bool> m_reachabilityChanged{false};
    std::vector<std::pair<hal::PropertyAddress, hal::PropertyListenerBlock>> m_listeners;

    // What is begun on the main thread waits for the server here.
    QThreadPool m_builder;
    QMutex m_finishedLock;
    std::vector<std::function<void()>> m_finished; // outcomes not yet handed to the main thread
};
