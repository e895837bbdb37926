#pragma once

#include "ports/AudioHardware.h"

#include <QStringList>
#include <QVariant>

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

// In-memory hardware layer for tests: devices and their properties, scriptable failures, and a
// log of every call so that tests can check what was written where.
class SimulatedHardware : public hal::AudioHardware {
public:
    using OSStatus = hal::OSStatus;
    enum class Op { GetSize, Get, Set, Has, IsSettable, AddListener, Create, Destroy };

    struct Control {
        double value = 0;
        bool settable = true;
    };

    struct Device {
        hal::AudioObjectID id = 0;
        std::optional<QString> uid;  // none: the property answers with a null string
        std::optional<QString> name; // none: likewise
        hal::FourCharCode transport = hal::fourCC("bltn");
        std::uint32_t outputStreams = 1;
        std::vector<hal::AudioValueRange> rates{{48000, 48000}};
        double nominalRate = 48000;
        std::map<std::uint32_t, Control> volume{{0, {1.0, true}}}; // by element
        std::optional<Control> mute{Control{0, true}};
        QVariantMap description; // for aggregates created through the layer
    };

    struct Call {
        Op op;
        hal::AudioObjectID object;
        hal::PropertyAddress address;
        QVariant value; // the value written, for Set
        OSStatus status;
    };

    SimulatedHardware();

    // Devices are listed in the order they were added. Returns the new device.
    Device &addDevice(Device device);
    // A convenience for the common shape: an output device with one volume control.
    Device &addOutput(hal::AudioObjectID id, const QString &uid, const QString &name,
                      hal::FourCharCode transport = hal::fourCC("bltn"));
    void removeDevice(hal::AudioObjectID id);
    Device *device(hal::AudioObjectID id);
    std::vector<hal::AudioObjectID> deviceIDs() const;
    // Devices created through createAggregateDevice that still exist.
    std::vector<hal::AudioObjectID> aggregates() const;

    hal::AudioObjectID defaultOutput = 0;

    // What the system object reports as the server's reachability; the listeners hear each
    // change. The devices stay as they are: a test removes them as a vanished server would.
    bool serverReachable() const { return reachable; }
    void setServerReachable(bool reachable);

    // On an aggregate, the members that play in it: all of them unless one of these UIDs.
    QStringList membersLeftOut;

    // Makes every matching call fail with `status`; unset fields match anything.
    struct Failure {
        Op op;
        std::optional<hal::AudioObjectID> object;
        std::optional<hal::FourCharCode> selector;
        std::optional<std::uint32_t> element;
        OSStatus status;
    };
    void fail(Failure failure) { failures.push_back(failure); }
    void clearFailures() { failures.clear(); }
    // Create reports success with this ID (0 tests the success-with-no-object case).
    std::optional<hal::AudioObjectID> createReturnsID;

    // Runs once, right after the next size query of the device list.
    std::function<void()> afterDeviceListSizeQuery;

    // While set, what is begun waits, in order, until runBegun or finishBegun, as with a server
    // that answers late; otherwise it is carried out inside the call.
    bool deferBegun = false;
    // Carries out up to `count` of the calls waiting, each with its `done`; returns how many.
    int runBegun(int count = std::numeric_limits<int>::max());
    int begunWaiting() const { return int(begun.size()); }

    std::vector<Call> calls;
    std::vector<Call> callsOf(Op op, std::optional<hal::FourCharCode> selector = {}) const;
    int listenerCount() const { return int(listeners.size()); }

    // hal::AudioHardware
    OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                 std::uint32_t *outSize) override;
    OSStatus getPropertyData(hal::AudioObjectID object, const hal::PropertyAddress &address, std::uint32_t *ioSize,
                             void *outData) override;
    OSStatus setPropertyData(hal::AudioObjectID object, const hal::PropertyAddress &address, std::uint32_t size,
                             const void *data) override;
    bool hasProperty(hal::AudioObjectID object, const hal::PropertyAddress &address) override;
    OSStatus isPropertySettable(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                bool *outSettable) override;
    OSStatus addPropertyListenerBlock(hal::AudioObjectID object, const hal::PropertyAddress &address,
                                      hal::PropertyListenerBlock block) override;
    OSStatus createAggregateDevice(const QVariantMap &description, hal::AudioObjectID *outDevice) override;
    OSStatus destroyAggregateDevice(hal::AudioObjectID device) override;
    void beginAggregateDevice(const QVariantMap &description, hal::AggregateCreated done) override;
    void beginSetPropertyData(hal::AudioObjectID object, const hal::PropertyAddress &address, std::uint32_t size,
                              const void *data, hal::Completed done) override;
    void beginDestroyAggregateDevice(hal::AudioObjectID device, hal::Completed done) override;
    void finishBegun() override { runBegun(); }

private:
    std::optional<OSStatus> injected(Op op, hal::AudioObjectID object, const hal::PropertyAddress &address) const;
    OSStatus record(Op op, hal::AudioObjectID object, const hal::PropertyAddress &address, OSStatus status,
                    QVariant value = {});
    Control *control(Device &device, const hal::PropertyAddress &address);
    void deviceListChanged();
    void notify(hal::FourCharCode selector);
    std::vector<hal::AudioObjectID> playingMembers(const Device &aggregate) const;

    std::vector<Device> devices;
    std::deque<std::function<void()>> begun;
    std::vector<Failure> failures;
    std::vector<std::pair<hal::PropertyAddress, hal::PropertyListenerBlock>> listeners;
    hal::AudioObjectID nextAggregateID = 1000;
    bool reachable = true;
};
