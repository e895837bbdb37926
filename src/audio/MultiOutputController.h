#pragma once

#include "audio/AudioOutputDevice.h"
#include "audio/OutputDevices.h"
#include "ports/AudioHardware.h"
#include "ports/WillTerminate.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DeviceMemory;
struct Zone;

using DeviceIDSet = QSet<hal::AudioObjectID>;
using VolumeMap = QHash<hal::AudioObjectID, float>;
using DelayMap = QHash<hal::AudioObjectID, double>;
using OptionalUuid = std::optional<QUuid>;
using OptionalText = std::optional<QString>;

// Owns what the user does with output devices: the device list, the ticked devices, their
// volumes and delays, and the multi-output device that plays the selection as the default
// output. Confined to the main thread. A property notifies only when its value changed: an
// assignment of the value it holds, or a refresh that finds what it already knew, is silent.
class MultiOutputController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<AudioOutputDevice> devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(DeviceIDSet selected READ selected WRITE setSelected NOTIFY selectedChanged)
    Q_PROPERTY(bool isActive READ isActive NOTIFY isActiveChanged)
    Q_PROPERTY(bool isActivating READ isActivating NOTIFY isActivatingChanged)
    Q_PROPERTY(VolumeMap volumes READ volumes NOTIFY volumesChanged)
    Q_PROPERTY(DelayMap delaysMs READ delaysMs WRITE setDelaysMs NOTIFY delaysMsChanged)
    Q_PROPERTY(OptionalUuid activeZoneID READ activeZoneID NOTIFY activeZoneIDChanged)
    Q_PROPERTY(OptionalText statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool serverReachable READ serverReachable NOTIFY serverReachableChanged)

public:
    // How long the controller keeps claiming an output whose multi-output device vanished (the
    // sound server restarting) while it waits for the members to come back. A rebuilt device
    // that vanishes again within this time while its members stay ends the output instead.
    static constexpr std::chrono::milliseconds defaultRecoveryBound{10000};

    // The hardware and the termination hook must outlive the controller.
    MultiOutputController(hal::AudioHardware &hardware, WillTerminate &willTerminate, QObject *parent = nullptr);
    // With the choices of earlier runs: a device first listed in this run starts with the delay
    // and the volume last chosen for its UID, and the commits below keep new choices there.
    MultiOutputController(hal::AudioHardware &hardware, WillTerminate &willTerminate,
                          std::shared_ptr<DeviceMemory> memory, QObject *parent = nullptr);

    const QList<AudioOutputDevice> &devices() const { return m_devices; }
    const DeviceIDSet &selected() const { return m_selected; }
    void setSelected(const DeviceIDSet &selected);
    bool isActive() const { return m_isActive; }
    // True while an activation waits for the sound server to build the multi-output device and
    // make it the default output; isActive stays false until then. Requests that waited for it
    // and start another keep it true: it turns false once all of them are done.
    bool isActivating() const { return m_activation && m_activation->purpose == Purpose::activation; }
    // True while what the controller asked of the sound server is still on its way there: an
    // activation or a rebuild under way, or, after switching off, the output from before being
    // put back and the multi-output removed. settled() follows once none is.
    bool isSettling() const { return m_activation != nullptr || m_serverSteps > 0; }
    const VolumeMap &volumes() const { return m_volumes; }
    const DelayMap &delaysMs() const { return m_delaysMs; }
    void setDelaysMs(const DelayMap &delays);
    // Stores one device's delay; it takes effect when the multi-output device is next built.
    void setDelayMs(hal::AudioObjectID device, double delayMs);
    // The end of an edit: keeps the device's current delay, or volume, for later runs, under
    // its UID. Edits in between stay in this run, so a drag writes once.
    void commitDelay(hal::AudioObjectID device);
    void commitVolume(hal::AudioObjectID device);
    // Ticks or unticks one device.
    void setDeviceSelected(hal::AudioObjectID device, bool selected);
    const OptionalUuid &activeZoneID() const { return m_activeZoneID; }
    // What the last action came to, kept until the next one: the output playing (naming any
    // member the server left out), or why an activation, a zone switch or a rebuild failed.
    const OptionalText &statusMessage() const { return m_statusMessage; }
    // Whether the status message tells of something that went wrong; changes with it.
    bool statusIsProblem() const { return m_statusIsProblem; }
    // False while the hardware says no sound server can be reached: the empty device list is
    // then no statement about what is plugged in. Read again at every refresh.
    bool serverReachable() const { return m_serverReachable; }
    // Whether the hardware's first device list is in (or its first connection gave up): until
    // then the empty list says nothing, zones count as available and activations wait.
    bool hasListed() const { return m_listed; }

    QList<AudioOutputDevice> selectedDevices() const;
    QStringList selectedUIDs() const;
    std::optional<AudioOutputDevice> masterDevice() const;
    bool canActivate() const;
    bool zoneIsAvailable(const Zone &zone) const;

    void refresh();
    void setVolume(float volume, const AudioOutputDevice &device);
    // Waits until the output is built; see beginActivate.
    void activate();
    // Switches off at once, without waiting for the sound server: the previous default output
    // comes back and the multi-output device goes in the background, before anything asked
    // for later reaches the server.
    void deactivate();
    // The same as activate() and activateZone(), returning before the sound server has built the
    // output: its outcome comes later from the event loop, with the same changes of state and
    // status. A request made while an activation is under way runs when that one is done, in
    // the order made. deactivate() meanwhile drops the requests waiting and removes the device
    // under way once it is built; shutDown() waits for it and removes it.
    void beginActivate();
    void beginActivateZone(const Zone &zone);
    // Returns once the activation or rebuild under way, every request waiting for it, and what
    // switching off began are done.
    void finishActivation();
    // What ending the application does to the audio: switches the output off, putting the
    // previous default output back, then removes any multi-output device of this system's
    // name still on the server, also one an earlier run left behind.
    void shutDown();
    // Runs at the end of every shutDown(), once the output is off: what else the application
    // put on the server goes then, on every way of quitting.
    void onShutDown(std::function<void()> step) { m_shutDownSteps.push_back(std::move(step)); }
    void activateZone(const Zone &zone);
    // Builds the running output anew with the current delays, in the background; the sound plays
    // on the output from before activation meanwhile. Asked again meanwhile, it builds once more
    // after.
    void rebuildAggregate();
    OutputDevices::LatencyFrames latencyFrames() const;
    // The same at a rate already worked out for the selected devices.
    OutputDevices::LatencyFrames latencyFrames(double rate) const;
    // Applies from the next loss of the multi-output device on.
    void setRecoveryBound(std::chrono::milliseconds bound) { m_recoveryBound = bound; }

signals:
    void devicesChanged();
    void selectedChanged();
    void isActiveChanged();
    void volumesChanged();
    void delaysMsChanged();
    void activeZoneIDChanged();
    void statusMessageChanged();
    void serverReachableChanged();
    // The selection, the volume or the delay of one listed device changed. Emitted right after
    // the signal of the property that changed (selectedChanged, volumesChanged, delaysMsChanged),
    // once for every listed device whose entry differs from before, so that a view with one row
    // per device can update just that row. Devices that a refresh adds, removes or lists with
    // another record are covered by devicesChanged instead: a row built then reads the current
    // entries, and the entries a refresh gives a newly listed device come with no deviceChanged.
    void deviceChanged(hal::AudioObjectID device);
    void isActivatingChanged();
    // isSettling turned false; told from the event loop, so that the state is whole by then.
    void settled();
    // hasListed() turned true; devicesChanged came just before, also for an empty list.
    void firstListingDone();

private:
    enum class Build { done, notCreated, notRedirected };
    enum class Recovery { none, waiting, rebuilt };
    // What a multi-output is built for: switching on, new delays while on, or one that vanished.
    enum class Purpose { activation, rebuild, recovery };

    struct Activation {
        QList<AudioOutputDevice> members;
        OptionalUuid zone;
        Purpose purpose = Purpose::activation;
        // Switched off while under way: the device goes as soon as it is built.
        bool undo = false;
        // Built, and waiting to become the default output.
        std::optional<hal::AudioObjectID> device;
    };

    void startBuild(Purpose purpose, const QList<AudioOutputDevice> &members, const AudioOutputDevice &master,
                    OptionalUuid zone = std::nullopt);
    void startActivation(OptionalUuid zone);
    void startZoneSwitch(const Zone &zone);
    void activationBuilt(std::optional<hal::AudioObjectID> id);
    void activationRedirected(hal::OSStatus status);
    void buildEnded(Build outcome);
    void restoreDefaultOutput(hal::AudioObjectID device);
    void destroySoon(hal::AudioObjectID device);
    void serverStepDone();
    void tellSettledSoon();
    void runWaitingRequests();
    void tellActivating();
    void followMultiOutput();
    bool multiOutputPresent();
    DeviceIDSet presentMembers() const;
    void rebuildLost();
    void rejoinNetworkMembers();
    void recoveryBoundPassed();
    void endLostOutput(const QString &why);
    // Unmutes the members and raises near-silent ones; notifies once for all of them.
    void makeAudible(const QList<AudioOutputDevice> &members);
    bool makeAudible(const AudioOutputDevice &device);
    // Stores a volume entry; true when it differs from the one before.
    bool storeVolume(hal::AudioObjectID device, float volume);
    void notifyDevices(const DeviceIDSet &changed);
    void reportPlaying(const QList<AudioOutputDevice> &members);
    void installDeviceChangeListener();
    void unmute(const AudioOutputDevice &device);
    void setActive(bool active);
    void setActiveZoneID(OptionalUuid id);
    void setStatusMessage(OptionalText message, bool problem = false);
    void setProblem(const QString &message) { setStatusMessage(message, true); }
    bool readServerReachable(bool *connecting);

    const AudioOutputDevice *listed(hal::AudioObjectID device) const;

    hal::AudioHardware &m_hardware;
    std::shared_ptr<DeviceMemory> m_memory;

    QList<AudioOutputDevice> m_devices;
    // Where each listed device stands in m_devices.
    QHash<hal::AudioObjectID, qsizetype> m_positions;
    DeviceIDSet m_selected;
    bool m_isActive = false;
    VolumeMap m_volumes;
    DelayMap m_delaysMs;
    OptionalUuid m_activeZoneID;
    OptionalText m_statusMessage;
    bool m_statusIsProblem = false;
    bool m_serverReachable = true;
    bool m_listed = false;

    std::optional<hal::AudioObjectID> m_aggregateID;
    std::unique_ptr<Activation> m_activation;
    // Requests made while an activation is under way.
    std::vector<std::function<void()>> m_waitingRequests;
    // Counts the steps of building that came back, to tell a hardware that finishes nothing.
    std::uint64_t m_buildSteps = 0;
    bool m_toldActivating = false;
    std::optional<hal::AudioObjectID> m_previousDefaultOutput;
    // The output being put back as the default, until the server has it: a read of the default
    // meanwhile still finds the multi-output.
    std::optional<hal::AudioObjectID> m_restoringDefault;
    std::uint64_t m_restores = 0;
    // Restores and removals begun and not yet done.
    int m_serverSteps = 0;
    // Something was begun since settled() was last told.
    bool m_toldSettling = false;
    hal::PropertyListenerBlock m_listenerBlock;
    // One refresh for a burst of notifications: a server that comes back reports its devices
    // and its reachability at once.
    bool m_refreshQueued = false;
    // The device list changed while a build was under way.
    bool m_refreshAfterActivation = false;

    // The members of the running output by UID: a restarting server empties its device list,
    // and with it the selection, before the members come back.
    QStringList m_memberUIDs;
    // Members that vanished while the output runs: a speaker on another machine comes back when
    // its server does, and rejoins.
    QSet<QString> m_awaitedMembers;
    Recovery m_recovery = Recovery::none;
    QTimer m_recoveryTimer;
    std::chrono::milliseconds m_recoveryBound = defaultRecoveryBound;
    std::vector<std::function<void()>> m_shutDownSteps;
};
