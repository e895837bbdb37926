#pragma once

#include "ports/AudioHardware.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct pa_context;
struct pa_threaded_mainloop;
struct pa_sink_info;
struct pa_source_info;
struct pa_module_info;
struct pa_server_info;

// The hardware property layer answered by a PulseAudio (or PipeWire pulse) server.
//
// libpulse runs in its own threaded main loop. That thread keeps a mirror of the server's
// sinks, sources, modules and default sink, current through subscription events; reads on the
// Qt main thread are answered from the mirror under the loop's lock, without a round trip.
// Writes are round trips with a bounded wait, and the reply's effect is in the mirror before
// the call returns. Listeners always run on the Qt main thread.
class PulseAudioHardware : public QObject, public hal::AudioHardware {
    Q_OBJECT
public:
    // An empty address connects to the user's server.
    explicit PulseAudioHardware(const QString &server = {}, QObject *parent = nullptr);
    ~PulseAudioHardware() override;

    // How long a round trip may take before the call fails.
    static constexpr std::chrono::milliseconds roundTripTimeout{2000};
    // Delay of the queue in each member's loopback before the member-specific hold-back.
    static constexpr double baseLatencyMs = 30;

    // True while connected and the mirror holds the server's state.
    bool isConnected() const;

    // hal::AudioHardware
    hal::OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                      std::uint32_t *outSize) override;
    hal::OSStatus getPropertyData(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                  std::uint32_t *ioSize, void *outData) override;
    hal::OSStatus setPropertyData(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                  std::uint32_t size, const void *data) override;
    bool hasProperty(hal::AudioObjectID object, const hal::PropertyAddress &address) override;
    hal::OSStatus isPropertySettable(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                     bool *outSettable) override;
    hal::OSStatus addPropertyListenerBlock(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                           hal::PropertyListenerBlock block) override;
    hal::OSStatus createAggregateDevice(const QVariantMap &description, hal::AudioObjectID *outDevice) override;
    hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device) override;

    // Text safe inside sink_properties='device.description="…"' on every pulse server.
    static QString quotableDescription(const QString &text);
    // Sink names handed to the server are plain tokens; anything else is refused.
    static bool isSafeSinkName(const QString &name);

    struct Endpoint {
        hal::AudioObjectID id = 0;
        bool isSink = true;
        std::uint32_t index = 0;
        QString name;
        QString description;
        QString driver;
        std::map<QString, QString> properties;
        QString activePort;
        std::uint32_t rate = 0;
        std::uint8_t channels = 0;
        std::vector<std::uint32_t> volume; // raw, per channel
        bool mute = false;
        std::uint32_t flags = 0;
        std::uint64_t latencyUs = 0;
        std::uint64_t configuredLatencyUs = 0;
        std::uint32_t ownerModule = 0;
        std::uint32_t monitorSource = 0; // sinks only
    };
    struct Module {
        QString name;
        QString arguments;
    };

    // Device kind as a transport code, from the sink's driver and properties.
    static hal::FourCharCode transportCode(const Endpoint &endpoint);

    struct Batch;
    struct Request;

private:
    using Self = PulseAudioHardware;

    // Connection, on the main thread.
    void connectToServer();
    void dropConnection();
    void releaseContext(); // loop locked
    // Mirror updates, on the libpulse thread with the loop locked.
    void onContextState(pa_context *context);
    void applySink(const pa_sink_info *info);
    void applySource(const pa_source_info *info);
    void applyModule(const pa_module_info *info);
    void applyServer(const pa_server_info *info);
    void initialListDone();
    void connectionLost();
    // Schedules listener delivery on the main thread.
    void postNotify(bool devices, bool defaultOutput);
    void deliverNotifications();
    void wake();

    // Round trips: runs `issue` with the loop locked, then waits for every operation it
    // started. False when the deadline passed or the connection went away.
    template <typename Issue>
    bool roundTrip(Batch &batch, Issue issue,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now()
                       + roundTripTimeout);
    // Waits until `settled` (run with the loop locked) holds; false at the deadline or when the
    // connection goes away.
    bool waitForMirror(const std::function<bool()> &settled, std::chrono::steady_clock::time_point deadline);
    // Unloads the loopbacks, then the sink's module, and waits until the server has removed them.
    hal::OSStatus unloadModules(const std::vector<std::uint32_t> &loopbacks, std::uint32_t sinkModule,
                                std::uint32_t sinkIndex, std::uint32_t monitorIndex);

    const Endpoint *endpoint(hal::AudioObjectID object) const; // loop locked
    const Endpoint *sinkByName(const QString &name) const;     // loop locked
    // The object ID for `e`; `previous` is what its index held before this update. Loop locked.
    hal::AudioObjectID objectID(const Endpoint &e, const Endpoint *previous);

    static void successThunk(pa_context *c, int success, void *userdata);
    static void finish(Request *r);
    static void contextStateThunk(pa_context *c, void *userdata);
    // One reply of an info list or look-up; the end of an initial list counts towards the sync.
    template <typename Info, void (PulseAudioHardware::*apply)(const Info *), bool initial>
    static void infoThunk(pa_context *c, const Info *info, int eol, void *userdata);
    static void subscribeThunk(pa_context *c, int type, std::uint32_t index, void *userdata);

    QString m_server;
    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    QTimer m_reconnectTimer;
    QTimer m_connectWatchdog;

    // Guarded by the loop's lock.
    std::map<std::uint32_t, Endpoint> m_sinks;
    std::map<std::uint32_t, Endpoint> m_sources;
    std::map<std::uint32_t, Module> m_modules;
    QString m_defaultSink;
    // The server numbers sinks and sources afresh after a restart, so IDs follow the name
    // instead: a device that comes back is the same device, and a gone one's ID never names
    // another. Kept across connections.
    std::map<std::pair<bool, QString>, hal::AudioObjectID> m_idsByName;
    hal::AudioObjectID m_nextID = 2; // 0 is no object, 1 the system
    int m_initialPending = 0;
    bool m_shuttingDown = false;

    std::atomic<bool> m_synced{false};
    std::atomic<unsigned> m_generation{0}; // bumps when a connection goes away
    std::atomic<unsigned> m_mirrorVersion{0}; // bumps on every wake-up
    std::mutex m_waitMutex;
    std::condition_variable m_waitCondition;

    std::atomic<bool> m_notifyPending{false};
    std::atomic<bool> m_devicesChanged{false};
    std::atomic<bool> m_defaultChanged{false};
    std::vector<std::pair<hal::PropertyAddress, hal::PropertyListenerBlock>> m_listeners;
};
