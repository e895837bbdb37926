/*
 * Plays sound on several outputs at once by having the audio server build one aggregate device
 * from the selected ones and making it the default output. Activation, zone switches and rebuilds
 * meet in startBuild(), whose two asynchronous steps, activationBuilt() and
 * activationRedirected(), lead to buildEnded(). While m_activation is set a build is under way,
 * and requests to activate or rebuild wait in m_waitingRequests. A hardware notification leads to
 * refresh(), which rereads the devices and, while the output is active, lets followMultiOutput()
 * deal with a vanished aggregate or a returned network member. Restoring the earlier default and
 * removing a device run asynchronously too, counted in m_serverSteps.
 */
#include "audio/MultiOutputController.h"

#include "audio/DeviceMemory.h"
#include "zones/Zone.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <QPointer>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

using namespace hal;

namespace {

Q_LOGGING_CATEGORY(lcAudio, "orvalune.audio", QtInfoMsg)

constexpr PropertyAddress defaultOutputAddress{kAudioHardwarePropertyDefaultOutputDevice,
                                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
constexpr PropertyAddress devicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
constexpr PropertyAddress muteAddress{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput,
                                      kAudioObjectPropertyElementMain};
constexpr PropertyAddress reachableAddress{kAudioHardwarePropertyServerIsReachable, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};

std::vector<AudioObjectID> idsOf(const QList<AudioOutputDevice> &devices)
{
    std::vector<AudioObjectID> ids;
    ids.reserve(std::size_t(devices.size()));
    for (const AudioOutputDevice &device : devices)
        ids.push_back(device.id);
    return ids;
}

// A running output remembers its members by UID, because Core Audio may give a device a new ID
// when it comes back while the UID stays the same.
QStringList uidsOf(const QList<AudioOutputDevice> &devices)
{
    QStringList uids;
    for (const AudioOutputDevice &device : devices)
        uids.append(device.uid);
    return uids;
}

} // namespace

// Passes a null memory, so nothing is recalled or remembered; the uses of m_memory test for that.
MultiOutputController::MultiOutputController(AudioHardware &hardware, WillTerminate &willTerminate, QObject *parent)
    : MultiOutputController(hardware, willTerminate, nullptr, parent)
{
}

MultiOutputController::MultiOutputController(AudioHardware &hardware, WillTerminate &willTerminate,
                                             std::shared_ptr<DeviceMemory> memory, QObject *parent)
    : QObject(parent),
      m_hardware(hardware),
      m_memory(std::move(memory))
{
    // One timer bounds both phases of a recovery: first how long a lost output may wait for its
    // devices, then how long after a rebuild another loss still counts as a repeat.
    m_recoveryTimer.setSingleShot(true);
    connect(&m_recoveryTimer, &QTimer::timeout, this, &MultiOutputController::recoveryBoundPassed);
    // Fills the list, the volumes and the delays before the constructor returns; nobody can be
    // connected to the signals yet, so a later observer has to read the state itself.
    refresh();
    installDeviceChangeListener();
    QPointer<MultiOutputController> weak(this);
    willTerminate.observe(this, [weak] {
        if (weak)
            weak->shutDown();
    });
}

void MultiOutputController::setSelected(const DeviceIDSet &selected)
{
    if (selected == m_selected)
        return;
    // The symmetric difference, so that rows whose tick stays the same are not told: from {1, 2}
    // to {2, 3} the union is {1, 2, 3}, and taking away the common 2 leaves 1 and 3.
    DeviceIDSet changed = selected;
    changed.unite(m_selected).subtract(selected & m_selected);
    m_selected = selected;
    emit selectedChanged();
    notifyDevices(changed);
}

void MultiOutputController::notifyDevices(const DeviceIDSet &changed)
{
    // In list order, so that views see the same sequence whatever the set's hashing.
    std::vector<std::pair<qsizetype, AudioObjectID>> listedChanges;
    // An ID that is not in the current list has no position and gets no signal.
    for (AudioObjectID id : changed)
        if (const auto position = m_positions.constFind(id); position != m_positions.cend())
            listedChanges.emplace_back(*position, id);
    // Pairs compare by position first, which gives the list order.
    std::sort(listedChanges.begin(), listedChanges.end());
    for (const auto &[position, id] : listedChanges)
        emit deviceChanged(id);
}

void MultiOutputController::setDeviceSelected(AudioObjectID device, bool selected)
{
    // A tick is the user's next step: what the last one came to is no longer news.
    if (!m_isActive && m_statusMessage)
        setStatusMessage(std::nullopt);
    // The selection changes here, not the running output: that keeps its members until a rebuild
    // or a new activation reads the selection again.
    if (m_selected.contains(device) == selected)
        return;
    if (selected)
        m_selected.insert(device);
    else
        m_selected.remove(device);
    emit selectedChanged();
    notifyDevices({device});
}

void MultiOutputController::setDelaysMs(const DelayMap &delays)
{
    if (delays == m_delaysMs)
        return;
    // Collects values that are new, altered or gone: from {1: 0, 2: 180} to {2: 200, 3: 0} the
    // first loop finds 2 and 3, the second finds 1.
    DeviceIDSet changed;
    for (auto it = delays.cbegin(); it != delays.cend(); ++it) {
        const auto before = m_delaysMs.constFind(it.key());
        if (before == m_delaysMs.cend() || *before != *it)
            changed.insert(it.key());
    }
    for (auto it = m_delaysMs.cbegin(); it != m_delaysMs.cend(); ++it)
        if (!delays.contains(it.key()))
            changed.insert(it.key());
    m_delaysMs = delays;
    emit delaysMsChanged();
    notifyDevices(changed);
}

// Changes the value in memory alone. It reaches the preferences through commitDelay() and the
// sound with the next build, which reads it in latencyFrames().
void MultiOutputController::setDelayMs(AudioObjectID device, double delayMs)
{
    const auto before = m_delaysMs.constFind(device);
    if (before != m_delaysMs.cend() && *before == delayMs)
        return;
    m_delaysMs.insert(device, delayMs);
    emit delaysMsChanged();
    notifyDevices({device});
}

// The pointer leads into m_devices and is good only until refresh() replaces the list; null means
// the device is not listed.
const AudioOutputDevice *MultiOutputController::listed(AudioObjectID device) const
{
    const auto position = m_positions.constFind(device);
    return position == m_positions.cend() ? nullptr : &m_devices.at(*position);
}

// The memory is keyed by UID, which only a listed device can supply, so a device that has vanished
// in the meantime is passed over without an error.
void MultiOutputController::commitDelay(AudioObjectID device)
{
    const AudioOutputDevice *d = listed(device);
    const auto delay = m_delaysMs.constFind(device);
    if (m_memory && d && delay != m_delaysMs.cend())
        m_memory->rememberDelayMs(d->uid, *delay);
}

void MultiOutputController::commitVolume(AudioObjectID device)
{
    const AudioOutputDevice *d = listed(device);
    const auto volume = m_volumes.constFind(device);
    if (m_memory && d && volume != m_volumes.cend())
        m_memory->rememberVolume(d->uid, *volume);
}

void MultiOutputController::setActive(bool active)
{
    // The exchange stores the new value before the signal goes out, so a slot that asks again
    // already sees it, and setting the same value twice stays silent.
    if (std::exchange(m_isActive, active) != active)
        emit isActiveChanged();
}

void MultiOutputController::setActiveZoneID(OptionalUuid id)
{
    if (std::exchange(m_activeZoneID, id) != id)
        emit activeZoneIDChanged();
}

void MultiOutputController::setStatusMessage(OptionalText message, bool problem)
{
    // The problem flag counts only together with a message; clearing the message therefore clears
    // the flag as well.
    const bool isProblem = message && problem;
    if (message == m_statusMessage && isProblem == m_statusIsProblem)
        return;
    m_statusMessage = std::move(message);
    m_statusIsProblem = isProblem;
    emit statusMessageChanged();
}

// Tells the caller whether the stored value changed and leaves the signals to it, so that several
// devices can be stored before one volumesChanged().
bool MultiOutputController::storeVolume(AudioObjectID device, float volume)
{
    auto entry = m_volumes.find(device);
    if (entry == m_volumes.end()) {
        m_volumes.insert(device, volume);
        return true;
    }
    // A NaN that stays NaN is no change either.
    if (*entry == volume || (std::isnan(*entry) && std::isnan(volume)))
        return false;
    *entry = volume;
    return true;
}

// A hardware that does not know the property has no server to lose.
bool MultiOutputController::readServerReachable(bool *connecting)
{
    std::uint32_t reachable = 1;
    std::uint32_t size = sizeof reachable;
    const OSStatus status = m_hardware.getPropertyData(kAudioObjectSystemObject, reachableAddress, &size, &reachable);
    *connecting = status == 0 && reachable == kAudioHardwareServerConnecting;
    // The server counts as lost on the not-running error or on a successful read of zero; any
    // other failure returns true.
    if (status == kAudioHardwareNotRunningError)
        return false;
    return status != 0 || reachable != 0;
}

// The order matters: the selection is checked against the new list, missing volumes and delays are
// filled in for it, and followMultiOutput() comes last because it compares the remembered members
// with that list.
void MultiOutputController::refresh()
{
    // Everything is stored before anything is told, so that an observer of any one signal sees
    // the whole new state.
    std::optional<ReadBatch> reads(std::in_place, m_hardware);
    bool connecting = false;
    const bool reachable = readServerReachable(&connecting);
    const bool reachabilityChanged = std::exchange(m_serverReachable, reachable) != reachable;
    // A list read while the server is still connecting does not count as the first one. m_listed
    // then stays false and waiting requests go on waiting, since the devices may not all be there
    // yet.
    const bool firstListing = !m_listed && !connecting;
    if (firstListing) {
        m_listed = true;
        // What a run that ended without its clean-up left behind.
        OutputDevices::destroyExistingMultiOutput(m_hardware);
    }
    QList<AudioOutputDevice> devices = OutputDevices::outputDevices(m_hardware);
    // Views that waited for the first listing learn of it also when it is empty.
    const bool listChanged = firstListing || devices != m_devices;
    // m_positions holds the index of each ID in m_devices, so the two have to change together;
    // listed() would otherwise return the wrong device or reach past the end.
    if (listChanged) {
        m_devices = std::move(devices);
        m_positions.clear();
        m_positions.reserve(m_devices.size());
        for (qsizetype i = 0; i < m_devices.size(); ++i)
            m_positions.insert(m_devices.at(i).id, i);
    }

    DeviceIDSet kept;
    for (AudioObjectID id : std::as_const(m_selected))
        if (m_positions.contains(id))
            kept.insert(id);
    // kept is a subset of the selection, so equal sizes mean equal sets.
    const bool selectionChanged = kept.size() != m_selected.size();
    if (selectionChanged)
        m_selected = kept;

    bool volumesAdded = false;
    bool delaysAdded = false;
    for (const AudioOutputDevice &device : std::as_const(m_devices)) {
        // Entries of vanished devices are not removed here. A device that returns under its old ID
        // keeps the value it had in this run, and the memory is asked only for an ID without an
        // entry.
        if (!m_volumes.contains(device.id)) {
            const std::optional<float> level = OutputDevices::volume(m_hardware, device.id);
            const std::optional<float> chosen = m_memory ? m_memory->volume(device.uid) : std::nullopt;
            // The user's last choice here wins over the level the device came back with: a
            // speaker plugged in again often starts at the server's default.
            if (chosen && (!level || std::abs(*level - *chosen) > 0.0005f))
                OutputDevices::setVolume(m_hardware, *chosen, device.id);
            // The remembered level comes first, then the one read, then full volume. With 0.7
            // remembered and 0.5 read, the hardware is set and 0.7 stored; with 0.7002 read, the
            // difference of 0.0002 is below the threshold and nothing is written.
            storeVolume(device.id, chosen.value_or(level.value_or(1.0f)));
            volumesAdded = true;
        }
        if (!m_delaysMs.contains(device.id)) {
            const std::optional<double> chosen = m_memory ? m_memory->delayMs(device.uid) : std::nullopt;
            // Without a remembered delay, a Bluetooth device starts at 180 ms and other devices at
            // 0. A remembered 0 is a choice too and wins over the 180.
            m_delaysMs.insert(device.id, chosen.value_or(device.transport == Transport::bluetooth ? 180.0 : 0.0));
            delaysAdded = true;
        }
    }
    // Observers reach the hardware on their own; the lock is not theirs to keep.
    reads.reset();
    if (reachabilityChanged)
        emit serverReachableChanged();
    if (listChanged)
        emit devicesChanged();
    // Only devices that vanished left the selection: no listed row to tell.
    if (selectionChanged)
        emit selectedChanged();
    if (volumesAdded)
        emit volumesChanged();
    if (delaysAdded)
        emit delaysMsChanged();
    // Requests made before there was a list can now find their devices. They run after the signals
    // above, so observers know the list before an activation begins.
    if (firstListing) {
        emit firstListingDone();
        runWaitingRequests();
    }

    if (m_isActive)
        followMultiOutput();
}

bool MultiOutputController::multiOutputPresent()
{
    // The device list of outputs leaves the system's own device out; look among all IDs, which
    // the hardware never gives to another device while this one exists.
    const std::vector<AudioObjectID> ids = OutputDevices::allDeviceIDs(m_hardware);
    return m_aggregateID && std::find(ids.begin(), ids.end(), *m_aggregateID) != ids.end();
}

DeviceIDSet MultiOutputController::presentMembers() const
{
    // Translates the remembered UIDs into the IDs valid now and leaves out members that are not
    // listed, so an empty result means that none of them is back.
    DeviceIDSet ids;
    for (const QString &uid : m_memberUIDs) {
        for (const AudioOutputDevice &device : m_devices) {
            if (device.uid == uid) {
                ids.insert(device.id);
                break;
            }
        }
    }
    return ids;
}

void MultiOutputController::followMultiOutput()
{
    // An ID that is set but no longer listed is a fresh loss. An empty ID with Recovery::waiting
    // is a loss already noticed, for which each further refresh tries the rebuild again.
    if (m_aggregateID) {
        if (multiOutputPresent()) {
            rejoinNetworkMembers();
            return;
        }
        // Cleared before anything else, so that deactivate(), reached through endLostOutput(),
        // does not ask the server to remove a device that is already gone.
        m_aggregateID.reset();
        // With the members still listed the server stayed up: someone removes the device as
        // soon as it is rebuilt, and rebuilding again would only feed that loop.
        if (m_recovery == Recovery::rebuilt && !presentMembers().isEmpty()) {
            endLostOutput(QStringLiteral("Multi-Output-Gerät wurde erneut entfernt; Ausgabe wurde beendet."));
            return;
        }
        m_recovery = Recovery::waiting;
        m_recoveryTimer.start(m_recoveryBound);
        setProblem(QStringLiteral("Multi-Output-Gerät ist verschwunden; warte auf die Geräte …"));
    }
    // Reached in the same pass as the loss: if members are still listed, the rebuild starts at
    // once; otherwise the next refresh or the timer decides.
    if (m_recovery == Recovery::waiting)
        rebuildLost();
}

// Names the members the server did not take in, where the hardware tells which ones play.
void MultiOutputController::reportPlaying(const QList<AudioOutputDevice> &members)
{
    constexpr PropertyAddress activeMembers{kAudioAggregateDevicePropertyActiveSubDeviceList,
                                            kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    QStringList missing;
    std::uint32_t size = 0;
    // If either read fails, missing stays empty and all members are reported as playing.
    if (m_aggregateID && m_hardware.getPropertyDataSize(*m_aggregateID, activeMembers, &size) == 0) {
        std::vector<AudioObjectID> playing(size / sizeof(AudioObjectID));
        if (m_hardware.getPropertyData(*m_aggregateID, activeMembers, &size, playing.data()) == 0) {
            // The list can shrink between the two calls. The size is a count of bytes, which the
            // read updates to what it delivered: 8 bytes of four-byte IDs leave two entries.
            playing.resize(size / sizeof(AudioObjectID));
            for (const AudioOutputDevice &member : members)
                if (std::find(playing.begin(), playing.end(), member.id) == playing.end())
                    missing << QStringLiteral("„%1“").arg(member.name);
        }
    }
    // With three members and one not taken in, the text says 2 and the name of the third follows.
    QString text = QStringLiteral("Aktiv – Ton spielt auf %1 Geräten.").arg(members.size() - missing.size());
    if (missing.isEmpty())
        setStatusMessage(text);
    else
        setProblem(text
                   + QStringLiteral(" Vom Soundserver nicht eingebunden: %1.").arg(missing.join(QStringLiteral(", "))));
}

void MultiOutputController::rebuildLost()
{
    // One rebuild at a time: the one under way ends the wait, or the output.
    if (m_activation)
        return;
    const DeviceIDSet ids = presentMembers();
    // None of the members is back yet; the wait goes on until the next refresh or until the timer
    // ends it.
    if (ids.isEmpty())
        return;
    // Does not wait for all members: whoever is back plays. refresh() dropped the vanished ones
    // from the selection, so it has to be set anew before selectedDevices() and masterDevice()
    // read it; being listed, these IDs guarantee a master.
    setSelected(ids);
    startBuild(Purpose::recovery, selectedDevices(), *masterDevice());
}

// A local device plugged in again stays out of the running output; a network member is back
// when its server is, which the user does not see coming.
void MultiOutputController::rejoinNetworkMembers()
{
    const auto listedAs = [this](const QString &uid) -> const AudioOutputDevice * {
        for (const AudioOutputDevice &d : std::as_const(m_devices))
            if (d.uid == uid)
                return &d;
        return nullptr;
    };
    // Members missing now are noted first; the loop below then takes out those that are listed
    // again. The set outlives a rebuild, which replaces m_memberUIDs with the members it had.
    for (const QString &uid : std::as_const(m_memberUIDs))
        if (!listedAs(uid))
            m_awaitedMembers.insert(uid);
    // Still awaited after a rebuild that left them out.
    DeviceIDSet returned;
    for (auto it = m_awaitedMembers.begin(); it != m_awaitedMembers.end();) {
        if (const AudioOutputDevice *device = listedAs(*it)) {
            if (device->transport == Transport::network)
                returned.insert(device->id);
            // A returned local device is struck off as well, without joining. erase() yields the
            // next iterator, which is why only the other branch advances.
            it = m_awaitedMembers.erase(it);
        } else {
            ++it;
        }
    }
    if (returned.isEmpty())
        return;
    // The returned device lost its tick when it vanished, so it is added back before the rebuild,
    // which takes whatever is selected at that moment.
    setSelected(m_selected | returned);
    rebuildAggregate();
}

void MultiOutputController::recoveryBoundPassed()
{
    // Still waiting means the devices did not return in time. Otherwise the rebuilt output has
    // lasted through the bound, and a later loss gets a fresh attempt instead of ending the
    // output.
    if (m_recovery == Recovery::waiting)
        endLostOutput(QStringLiteral("Multi-Output-Gerät ist verschwunden; Ausgabe wurde beendet."));
    else
        m_recovery = Recovery::none;
}

void MultiOutputController::endLostOutput(const QString &why)
{
    // Puts back the output from before activation if the server lists it; otherwise that write
    // fails and the server keeps a default of its own.
    deactivate();
    // Has to follow deactivate(), which clears the status message.
    setProblem(why);
}

QList<AudioOutputDevice> MultiOutputController::selectedDevices() const
{
    // The result follows the device list, not the order of the ticks, and so does the choice of
    // the master.
    QList<AudioOutputDevice> out;
    for (const AudioOutputDevice &device : m_devices)
        if (m_selected.contains(device.id))
            out.append(device);
    return out;
}

QStringList MultiOutputController::selectedUIDs() const
{
    QStringList out;
    for (const AudioOutputDevice &device : selectedDevices())
        out.append(device.uid);
    return out;
}

// In a Core Audio aggregate the main device gives the clock to the others, so the first selected
// device that is not Bluetooth is preferred. For a Bluetooth speaker, a USB interface and the
// built-in output, in that order, it is the USB interface; with Bluetooth alone, the first one
// serves.
std::optional<AudioOutputDevice> MultiOutputController::masterDevice() const
{
    const QList<AudioOutputDevice> members = selectedDevices();
    for (const AudioOutputDevice &device : members)
        if (device.transport != Transport::bluetooth)
            return device;
    if (!members.isEmpty())
        return members.first();
    return std::nullopt;
}

bool MultiOutputController::canActivate() const
{
    return !m_selected.isEmpty() && !m_isActive && !m_activation;
}

bool MultiOutputController::zoneIsAvailable(const Zone &zone) const
{
    // Before the first listing nothing can be ruled out, and an activation would wait for the list
    // anyway.
    if (!m_listed)
        return !zone.deviceUIDs.isEmpty();
    // One listed device is enough, as startZoneSwitch() plays a zone on those it finds.
    for (const QString &uid : zone.deviceUIDs)
        for (const AudioOutputDevice &device : m_devices)
            if (device.uid == uid)
                return true;
    return false;
}

void MultiOutputController::unmute(const AudioOutputDevice &device)
{
    if (!m_hardware.hasProperty(device.id, muteAddress))
        return;
    // Some devices report a mute they do not let anyone change; those are left as they are.
    bool settable = false;
    if (m_hardware.isPropertySettable(device.id, muteAddress, &settable) != 0 || !settable)
        return;
    const std::uint32_t off = 0;
    m_hardware.setPropertyData(device.id, muteAddress, sizeof off, &off);
}

// The value is stored and told before the hardware is written, and the write happens even when the
// stored value is the same, as the device may have drifted from it. Zero leaves the mute alone.
// Nothing reaches the preferences until commitVolume().
void MultiOutputController::setVolume(float volume, const AudioOutputDevice &device)
{
    if (storeVolume(device.id, volume)) {
        emit volumesChanged();
        notifyDevices({device.id});
    }
    if (volume > 0)
        unmute(device);
    OutputDevices::setVolume(m_hardware, volume, device.id);
}

void MultiOutputController::activate()
{
    beginActivate();
    finishActivation();
}

void MultiOutputController::beginActivate()
{
    // Held back while a build runs or before the first listing, when there is no device to choose.
    // The queued call goes straight to startActivation(), which checks the state as it is by then.
    if (m_activation || !m_listed) {
        m_waitingRequests.emplace_back([this] { startActivation(std::nullopt); });
        return;
    }
    startActivation(std::nullopt);
}

void MultiOutputController::beginActivateZone(const Zone &zone)
{
    if (m_activation || !m_listed) {
        // The zone is captured by value, because the caller's object may be gone when the request
        // runs.
        m_waitingRequests.emplace_back([this, zone] { startZoneSwitch(zone); });
        return;
    }
    startZoneSwitch(zone);
}

void MultiOutputController::finishActivation()
{
    // Loops because a step can begin the next one, and a build that ends can start a waiting
    // request. A round in which m_buildSteps does not move made no progress, and repeating it
    // would hang here.
    while (m_activation) {
        const std::uint64_t steps = m_buildSteps;
        m_hardware.finishBegun();
        if (m_buildSteps == steps) {
            qCWarning(lcAudio, "the hardware did not finish building the multi-output");
            return;
        }
    }
    // Once more for the restores and removals that may have been begun without a build or at the
    // end of one.
    m_hardware.finishBegun();
}

void MultiOutputController::startActivation(OptionalUuid zone)
{
    // A second activation would replace the running device and then remember it, dead, as
    // the output to restore.
    if (m_isActive)
        return;
    const std::optional<AudioOutputDevice> master = masterDevice();
    if (!master)
        return;

    // Stays 0 if the read fails, which deactivate() and rebuildAggregate() take as nothing to
    // restore.
    AudioObjectID previous = 0;
    std::uint32_t size = sizeof previous;
    m_hardware.getPropertyData(kAudioObjectSystemObject, defaultOutputAddress, &size, &previous);
    // While a restore is still under way, the server may still name the old aggregate as default.
    // If a zone switch is putting back device 41 while 90 is being removed, 41 is remembered, not
    // 90.
    m_previousDefaultOutput = m_restoringDefault.value_or(previous);
    startBuild(Purpose::activation, selectedDevices(), *master, zone);
}

void MultiOutputController::startBuild(Purpose purpose, const QList<AudioOutputDevice> &members,
                                       const AudioOutputDevice &master, OptionalUuid zone)
{
    // Set before the server is asked, because activationBuilt() drops a result for which no
    // activation exists.
    m_activation = std::make_unique<Activation>(Activation{members, zone, purpose, false, std::nullopt});
    m_toldSettling = true;
    tellActivating();
    // The delays are converted to frames at the same rate the device is built with; at another
    // rate they would last a different time.
    const double rate = OutputDevices::commonSampleRate(m_hardware, idsOf(members));
    QPointer<MultiOutputController> weak(this);
    OutputDevices::beginMultiOutput(m_hardware, members, master, latencyFrames(rate), rate,
                                    [weak](std::optional<AudioObjectID> id) {
                                        if (weak)
                                            weak->activationBuilt(id);
                                    });
}

void MultiOutputController::activationBuilt(std::optional<AudioObjectID> id)
{
    if (!m_activation)
        return;
    ++m_buildSteps;
    // The ID stays in the activation until the build has ended; m_aggregateID names only a device
    // that was taken into use. If the output was switched off meanwhile, the new device is removed
    // without ever becoming the default.
    if (id && !m_activation->undo) {
        m_activation->device = id;
        QPointer<MultiOutputController> weak(this);
        const AudioObjectID device = *id;
        m_hardware.beginSetPropertyData(kAudioObjectSystemObject, defaultOutputAddress, sizeof device, &device,
                                        [weak](OSStatus status) {
                                            if (weak)
                                                weak->activationRedirected(status);
                                        });
        return;
    }
    if (id)
        destroySoon(*id);
    buildEnded(Build::notCreated);
}

void MultiOutputController::activationRedirected(OSStatus status)
{
    if (!m_activation)
        return;
    ++m_buildSteps;
    // Set by activationBuilt() before it began this write, so it holds a value here.
    const AudioObjectID device = *m_activation->device;
    if (m_activation->undo) {
        // Switching off put the output from before back behind this write.
        destroySoon(device);
    } else if (status != 0) {
        qCWarning(lcAudio, "the multi-output could not become the default output (status %d)", int(status));
        // A rebuilt device keeps playing to whoever picks it; the others go.
        if (m_activation->purpose != Purpose::rebuild)
            destroySoon(device);
    }
    buildEnded(status == 0 ? Build::done : Build::notRedirected);
}

void MultiOutputController::buildEnded(Build outcome)
{
    // Taken out first, so that the code below sees no build under way: deactivate(), reached
    // through endLostOutput(), would otherwise mark the finished build for undoing and drop the
    // waiting requests.
    const std::unique_ptr<Activation> activation = std::move(m_activation);
    if (activation->undo) {
        m_previousDefaultOutput.reset();
    } else if (activation->purpose == Purpose::activation) {
        if (outcome == Build::notCreated) {
            setProblem(QStringLiteral("Multi-Output-Gerät konnte nicht erstellt werden."));
        } else if (outcome == Build::notRedirected) {
            setProblem(QStringLiteral("Audioausgabe konnte nicht umgeleitet werden."));
        } else {
            // The ID and the members are stored before setActive() tells observers, and
            // reportPlaying() needs the ID to ask which members play.
            m_aggregateID = activation->device;
            m_memberUIDs = uidsOf(activation->members);
            setActive(true);
            makeAudible(activation->members);
            reportPlaying(activation->members);
            if (activation->zone)
                setActiveZoneID(activation->zone);
        }
    } else if (activation->purpose == Purpose::rebuild) {
        if (outcome == Build::notCreated) {
            qCWarning(lcAudio, "rebuilding the multi-output failed; the sound stays on the output from before");
            setProblem(QStringLiteral("Multi-Output-Gerät konnte nicht neu erstellt werden."));
        } else {
            // A device that was built but could not become the default arrives here too;
            // activationRedirected() has kept it for this purpose.
            m_aggregateID = activation->device;
            m_memberUIDs = uidsOf(activation->members);
            // A device the user had built ends any wait for a lost one.
            m_recoveryTimer.stop();
            m_recovery = Recovery::none;
            makeAudible(activation->members);
            reportPlaying(activation->members);
        }
    } else if (outcome != Build::done) {
        endLostOutput(QStringLiteral("Multi-Output-Gerät konnte nicht neu erstellt werden; Ausgabe wurde beendet."));
    } else {
        // m_memberUIDs is left as it was: members that were not back in time still belong to the
        // output, so rejoinNetworkMembers() can wait for them.
        m_aggregateID = activation->device;
        m_recovery = Recovery::rebuilt;
        m_recoveryTimer.start(m_recoveryBound);
        makeAudible(activation->members);
        reportPlaying(activation->members);
    }
    runWaitingRequests();
    tellActivating();
    // A refresh put off during the build is queued now, unless a waiting request has just started
    // another build; then the flag stays set until that one ends.
    if (!m_activation && std::exchange(m_refreshAfterActivation, false))
        m_listenerBlock(0, nullptr);
    tellSettledSoon();
}

void MultiOutputController::serverStepDone()
{
    --m_serverSteps;
    tellSettledSoon();
}

void MultiOutputController::tellSettledSoon()
{
    // Queued, so that the check runs after the current call has finished and sees steps begun in
    // the meantime. Several queued checks give one signal, because the first to find everything
    // settled clears the flag.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!isSettling() && std::exchange(m_toldSettling, false))
                emit settled();
        },
        Qt::QueuedConnection);
}

// A request that was waiting may start the next activation at once: the requests made
// meanwhile are one stretch of building for whoever watches.
void MultiOutputController::tellActivating()
{
    const bool now = isActivating();
    if (std::exchange(m_toldActivating, now) != now)
        emit isActivatingChanged();
}

void MultiOutputController::runWaitingRequests()
{
    // Stops once a request has started a build. One that ends without a build, such as a zone with
    // no listed device, lets the next one run.
    while (!m_activation && !m_waitingRequests.empty()) {
        // Taken off the list before the call, because the request may itself change the list.
        const std::function<void()> next = std::move(m_waitingRequests.front());
        m_waitingRequests.erase(m_waitingRequests.begin());
        next();
    }
}

void MultiOutputController::restoreDefaultOutput(AudioObjectID device)
{
    m_restoringDefault = device;
    // Numbers the restores so that a late answer does not clear a newer target: when the answer to
    // the first arrives after a second has begun, the counter is at 2 and m_restoringDefault
    // stays.
    const std::uint64_t restore = ++m_restores;
    ++m_serverSteps;
    m_toldSettling = true;
    QPointer<MultiOutputController> weak(this);
    m_hardware.beginSetPropertyData(kAudioObjectSystemObject, defaultOutputAddress, sizeof device, &device,
                                    [weak, restore](OSStatus status) {
                                        if (status != 0)
                                            qCWarning(lcAudio,
                                                      "the output from before could not be put back "
                                                      "as the default (status %d)",
                                                      int(status));
                                        if (!weak)
                                            return;
                                        if (weak->m_restores == restore)
                                            weak->m_restoringDefault.reset();
                                        weak->serverStepDone();
                                    });
}

void MultiOutputController::destroySoon(AudioObjectID device)
{
    // Counted before the call, so that even an answer that comes at once finds its step to take
    // off.
    ++m_serverSteps;
    m_toldSettling = true;
    QPointer<MultiOutputController> weak(this);
    m_hardware.beginDestroyAggregateDevice(device, [weak](OSStatus status) {
        if (status != 0)
            qCWarning(lcAudio, "the multi-output could not be removed (status %d)", int(status));
        if (weak)
            weak->serverStepDone();
    });
}

void MultiOutputController::deactivate()
{
    // A build already handed to the server cannot be recalled. The mark makes its callbacks remove
    // what they receive, and the waiting requests go because switching off is the later wish.
    if (m_activation) {
        m_activation->undo = true;
        m_waitingRequests.clear();
    }
    // With neither a build nor a missing list, the requests stay. That is the case when
    // startZoneSwitch() switches off from within runWaitingRequests(), and those queued behind it
    // still get their turn.
    if (!m_listed)
        m_waitingRequests.clear();
    m_recoveryTimer.stop();
    m_recovery = Recovery::none;
    m_memberUIDs.clear();
    m_awaitedMembers.clear();
    // The earlier output is put back before the aggregate is removed, so the server is not left
    // without a default to choose one itself.
    if (m_previousDefaultOutput && *m_previousDefaultOutput != 0)
        restoreDefaultOutput(*m_previousDefaultOutput);
    if (m_aggregateID)
        destroySoon(*m_aggregateID);
    m_aggregateID.reset();
    m_previousDefaultOutput.reset();
    setActive(false);
    setActiveZoneID(std::nullopt);
    setStatusMessage(std::nullopt);
}

// Waiting requests go first so that none can start a new build while finishActivation() completes
// the begun work in place, without the event loop. The sweep by OutputDevices then catches an
// aggregate that remained, and the registered steps run last.
void MultiOutputController::shutDown()
{
    m_waitingRequests.clear();
    if (m_activation || m_isActive)
        deactivate();
    finishActivation();
    OutputDevices::destroyExistingMultiOutput(m_hardware);
    for (const auto &step : m_shutDownSteps)
        step();
}

void MultiOutputController::activateZone(const Zone &zone)
{
    beginActivateZone(zone);
    finishActivation();
}

void MultiOutputController::startZoneSwitch(const Zone &zone)
{
    if (m_isActive) {
        // Copied because deactivate() clears m_activeZoneID. Asking for the zone that is playing
        // switches it off; any other zone goes on to start, after the old output has been given
        // up.
        const OptionalUuid wasActive = m_activeZoneID;
        deactivate();
        if (wasActive == zone.id)
            return;
    }
    DeviceIDSet ids;
    for (const QString &uid : zone.deviceUIDs) {
        for (const AudioOutputDevice &device : std::as_const(m_devices)) {
            if (device.uid == uid) {
                ids.insert(device.id);
                break;
            }
        }
    }
    if (ids.isEmpty()) {
        // Comes after the old output was switched off, so a zone without listed devices ends in
        // silence of the multi-output with this message, not in a return to the zone before.
        setProblem(QStringLiteral("Zone „%1“: keine Geräte verfügbar.").arg(zone.name));
        return;
    }
    setSelected(ids);
    startActivation(zone.id);
}

void MultiOutputController::rebuildAggregate()
{
    const std::optional<AudioOutputDevice> master = masterDevice();
    if (!m_isActive || !master)
        return;
    if (m_activation) {
        // The queued call goes through the whole method again, so an output that has been switched
        // off by then is not rebuilt.
        m_waitingRequests.emplace_back([this] { rebuildAggregate(); });
        return;
    }
    // Hand the output back first, so the server never picks a default of its own while the
    // old device goes, and a failed rebuild leaves the sound where it was before activation.
    if (m_previousDefaultOutput && *m_previousDefaultOutput != 0)
        restoreDefaultOutput(*m_previousDefaultOutput);
    // The remembered default is kept, unlike in deactivate(), because the rebuilt output still
    // needs it when it is switched off. The ID is cleared so that a failed build does not leave a
    // removed device behind as the current one.
    if (m_aggregateID) {
        destroySoon(*m_aggregateID);
        m_aggregateID.reset();
    }
    startBuild(Purpose::rebuild, selectedDevices(), *master);
}

OutputDevices::LatencyFrames MultiOutputController::latencyFrames() const
{
    return latencyFrames(OutputDevices::commonSampleRate(m_hardware, idsOf(selectedDevices())));
}

// Turns milliseconds into frames: 120 ms at 48000 frames per second is 48000 * 0.12 = 5760.
// Devices with no delay or a delay of zero have no entry.
OutputDevices::LatencyFrames MultiOutputController::latencyFrames(double rate) const
{
    OutputDevices::LatencyFrames frames;
    for (const AudioOutputDevice &member : selectedDevices()) {
        const auto delay = m_delaysMs.constFind(member.id);
        if (delay != m_delaysMs.cend() && *delay > 0)
            frames.insert(member.uid, rate * (*delay / 1000.0));
    }
    return frames;
}

void MultiOutputController::makeAudible(const QList<AudioOutputDevice> &members)
{
    DeviceIDSet changed;
    for (const AudioOutputDevice &member : members)
        if (makeAudible(member))
            changed.insert(member.id);
    if (changed.isEmpty())
        return;
    // One signal for all members, sent after the last value is stored.
    emit volumesChanged();
    notifyDevices(changed);
}

bool MultiOutputController::makeAudible(const AudioOutputDevice &device)
{
    unmute(device);
    std::optional<float> level = OutputDevices::volume(m_hardware, device.id);
    if (!level && m_volumes.contains(device.id))
        level = m_volumes.value(device.id);
    if (!level) {
        level = 1.0f;
    } else if (*level < 0.05f) {
        level = 0.7f;
        OutputDevices::setVolume(m_hardware, 0.7f, device.id);
    }
    return storeVolume(device.id, *level);
}

void MultiOutputController::installDeviceChangeListener()
{
    QPointer<MultiOutputController> weak(this);
    m_listenerBlock = [weak](std::uint32_t, const PropertyAddress *) {
        QCoreApplication *app = QCoreApplication::instance();
        // A burst of notifications leads to one refresh: the first sets the flag, and the rest
        // return here until the queued call has cleared it.
        if (!app || !weak || std::exchange(weak->m_refreshQueued, true))
            return;
        QMetaObject::invokeMethod(
            app,
            [weak] {
                if (!weak)
                    return;
                // Cleared before the refresh, so that a change reported while it reads queues
                // another one.
                weak->m_refreshQueued = false;
                // The server is busy building: reading hundreds of devices then waits for its
                // thread at every turn, and the list is read again once the output is built.
                if (weak->m_activation) {
                    weak->m_refreshAfterActivation = true;
                    return;
                }
                weak->refresh();
            },
            Qt::QueuedConnection);
    };
    // Both properties share one block, because refresh() reads the device list and the server's
    // state together.
    m_hardware.addPropertyListenerBlock(kAudioObjectSystemObject, devicesAddress, m_listenerBlock);
    m_hardware.addPropertyListenerBlock(kAudioObjectSystemObject, reachableAddress, m_listenerBlock);
}
