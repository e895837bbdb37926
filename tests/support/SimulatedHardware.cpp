/*
 * Answers Core Audio style property calls from in-memory state, so that code can be tested against
 * devices that exist only in `devices`. Reads, writes, listener registrations and aggregate calls
 * first look for a matching entry in `failures`, then work on the device state, and leave their
 * outcome in `calls` for a test to inspect. Changes to the device list or to reachability queue
 * the matching listeners on the event loop. The begin calls go to the base class, or, with
 * `deferBegun` set, wait in `begun` until `runBegun` carries them out through the synchronous
 * methods.
 */
#include "SimulatedHardware.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstring>

using namespace hal;

SimulatedHardware::SimulatedHardware() = default;

// The returned reference points into `devices`, so it must not be used once that device is
// removed. The notification is only queued here, so a caller can still fill in the device before
// listeners hear of it, as long as it does so before control returns to the event loop.
SimulatedHardware::Device &SimulatedHardware::addDevice(Device device)
{
    devices.push_back(std::move(device));
    deviceListChanged();
    return devices.back();
}

// Sets identity and transport only. Rates, streams, volume and mute keep the defaults of `Device`
// until the caller sets them through the returned reference.
SimulatedHardware::Device &SimulatedHardware::addOutput(AudioObjectID id, const QString &uid, const QString &name,
                                                        FourCharCode transport)
{
    Device d;
    d.id = id;
    d.uid = uid;
    d.name = name;
    d.transport = transport;
    return addDevice(std::move(d));
}

// Notifies even when no device has this id. `defaultOutput` is left as it is.
void SimulatedHardware::removeDevice(AudioObjectID id)
{
    std::erase_if(devices, [id](const Device &d) { return d.id == id; });
    deviceListChanged();
}

SimulatedHardware::Device *SimulatedHardware::device(AudioObjectID id)
{
    auto it = std::find_if(devices.begin(), devices.end(), [id](const Device &d) { return d.id == id; });
    return it == devices.end() ? nullptr : &*it;
}

std::vector<AudioObjectID> SimulatedHardware::deviceIDs() const
{
    std::vector<AudioObjectID> ids;
    for (const Device &d : devices)
        ids.push_back(d.id);
    return ids;
}

// A non-empty description is what marks a device as an aggregate, here and in the property and
// destroy calls.
std::vector<AudioObjectID> SimulatedHardware::aggregates() const
{
    std::vector<AudioObjectID> ids;
    for (const Device &d : devices)
        if (!d.description.isEmpty())
            ids.push_back(d.id);
    return ids;
}

// Copies the matching calls in the order they were made. Without a selector, every call of that
// kind matches.
std::vector<SimulatedHardware::Call> SimulatedHardware::callsOf(Op op, std::optional<FourCharCode> selector) const
{
    std::vector<Call> out;
    for (const Call &c : calls)
        if (c.op == op && (!selector || c.address.selector == *selector))
            out.push_back(c);
    return out;
}

// The first matching entry wins, so a specific failure must stand before a broader one. An unset
// object, selector or element matches anything. Entries are not used up: one keeps applying until
// it is taken out of `failures`. Callers test whether a status is present, not its value, so an
// injected 0 also ends the call early, reporting success without doing the work.
std::optional<OSStatus> SimulatedHardware::injected(Op op, AudioObjectID object, const PropertyAddress &address) const
{
    for (const Failure &f : failures) {
        if (f.op != op || (f.object && *f.object != object) || (f.selector && *f.selector != address.selector)
            || (f.element && *f.element != address.element))
            continue;
        return f.status;
    }
    return std::nullopt;
}

// Hands the status back so that a caller can log and return in one statement.
OSStatus SimulatedHardware::record(Op op, AudioObjectID object, const PropertyAddress &address, OSStatus status,
                                   QVariant value)
{
    calls.push_back({op, object, address, std::move(value), status});
    return status;
}

// Finds the volume or mute that an address refers to, or null when the device has none there.
// Volume is looked up per element, while mute exists on element 0 only, and both on the output
// scope only. The pointer leads into the device itself, so writing through it changes the state
// that later reads see.
SimulatedHardware::Control *SimulatedHardware::control(Device &d, const PropertyAddress &address)
{
    if (address.selector == kAudioDevicePropertyVolumeScalar && address.scope == kAudioObjectPropertyScopeOutput) {
        auto it = d.volume.find(address.element);
        return it == d.volume.end() ? nullptr : &it->second;
    }
    if (address.selector == kAudioDevicePropertyMute && address.scope == kAudioObjectPropertyScopeOutput
        && address.element == 0 && d.mute)
        return &*d.mute;
    return nullptr;
}

void SimulatedHardware::deviceListChanged()
{
    notify(kAudioHardwarePropertyDevices);
}

// Notifies also when the value does not change.
void SimulatedHardware::setServerReachable(bool now)
{
    reachable = now;
    notify(kAudioHardwarePropertyServerIsReachable);
}

void SimulatedHardware::notify(FourCharCode selector)
{
    // Like the real layer, listeners run later on the main thread, never inside the change.
    for (const auto &[address, block] : listeners) {
        if (address.selector != selector)
            continue;
        // The block and address are copied because the listener list may change before the timer
        // fires, and the block receives a pointer to that address. Nothing is delivered until the
        // event loop runs.
        QTimer::singleShot(0, QCoreApplication::instance(), [block = block, address = address] { block(1, &address); });
    }
}

// Resolves the aggregate's members by uid, in the order of its description. Members named in
// `membersLeftOut` or not present in `devices` are skipped: with subdevices A, B and C, B left out
// and C removed, only A's id comes back. The size query and the read both use this, so they agree
// as long as nothing changes in between.
std::vector<AudioObjectID> SimulatedHardware::playingMembers(const Device &aggregate) const
{
    std::vector<AudioObjectID> ids;
    const QVariantList members = aggregate.description.value(QStringLiteral("subdevices")).toList();
    for (const QVariant &member : members) {
        const QString uid = member.toMap().value(QStringLiteral("uid")).toString();
        if (membersLeftOut.contains(uid))
            continue;
        for (const Device &d : devices)
            if (d.uid == uid)
                ids.push_back(d.id);
    }
    return ids;
}

OSStatus SimulatedHardware::getPropertyDataSize(AudioObjectID object, const PropertyAddress &address,
                                                std::uint32_t *outSize)
{
    if (auto status = injected(Op::GetSize, object, address))
        return record(Op::GetSize, object, address, *status);
    // Stays in force for any property not handled below; `*outSize` is then left untouched. An
    // unknown object gets the bad-object error instead.
    OSStatus status = kAudioHardwareUnknownPropertyError;
    if (object == kAudioObjectSystemObject) {
        if (address.selector == kAudioHardwarePropertyDevices) {
            *outSize = std::uint32_t(devices.size() * sizeof(AudioObjectID));
            status = 0;
        } else if (address.selector == kAudioHardwarePropertyDefaultOutputDevice
                   || address.selector == kAudioHardwarePropertyServerIsReachable) {
            *outSize = 4;
            status = 0;
        }
    } else if (Device *d = device(object)) {
        switch (address.selector) {
        case kAudioAggregateDevicePropertyActiveSubDeviceList:
            if (!d->description.isEmpty()) {
                *outSize = std::uint32_t(playingMembers(*d).size() * sizeof(AudioObjectID));
                status = 0;
            }
            break;
        case kAudioDevicePropertyStreams:
            *outSize = address.scope == kAudioObjectPropertyScopeOutput ? d->outputStreams * 4u : 0u;
            status = 0;
            break;
        case kAudioDevicePropertyAvailableNominalSampleRates:
            *outSize = std::uint32_t(d->rates.size() * sizeof(AudioValueRange));
            status = 0;
            break;
        default:
            if (control(*d, address)) {
                *outSize = 4;
                status = 0;
            }
        }
    } else {
        status = kAudioHardwareBadObjectError;
    }
    record(Op::GetSize, object, address, status);
    if (status == 0 && object == kAudioObjectSystemObject && address.selector == kAudioHardwarePropertyDevices
        && afterDeviceListSizeQuery) {
        // Lets a test change the devices between the size query and the read that follows it. The
        // hook is taken out and cleared before it runs, so it fires once and may install a
        // successor. `*outSize` was computed earlier and still describes the old list.
        auto hook = std::move(afterDeviceListSizeQuery);
        afterDeviceListSizeQuery = nullptr;
        hook();
    }
    return status;
}

OSStatus SimulatedHardware::getPropertyData(AudioObjectID object, const PropertyAddress &address, std::uint32_t *ioSize,
                                            void *outData)
{
    if (auto status = injected(Op::Get, object, address))
        return record(Op::Get, object, address, *status);
    // Copies a fixed-size value only if the buffer holds all of it, then reports the size actually
    // written. A short buffer is an error and stays unwritten, unlike the list properties, which
    // are cut to fit.
    auto put = [&](const void *value, std::uint32_t size) {
        if (*ioSize < size)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, value, size);
        *ioSize = size;
        return OSStatus(0);
    };
    auto putString = [&](const std::optional<QString> &text) {
        if (*ioSize < kStringRefSize)
            return kAudioHardwareBadPropertySizeError;
        // The buffer receives a pointer to a new string, not its text, and the reader takes over
        // ownership. Missing text gives a null pointer with a success status.
        StringRef ref = text ? new QString(*text) : nullptr;
        std::memcpy(outData, &ref, kStringRefSize);
        *ioSize = kStringRefSize;
        return OSStatus(0);
    };

    OSStatus status = kAudioHardwareUnknownPropertyError;
    if (object == kAudioObjectSystemObject) {
        if (address.selector == kAudioHardwarePropertyDevices) {
            // Bounded by both the buffer and the current list, since the list may have changed
            // since the size query. With room for 8 bytes and three devices, two ids are written;
            // with one device left, one id is written and the size becomes 4.
            const std::uint32_t count = std::min<std::uint32_t>(*ioSize / 4, std::uint32_t(devices.size()));
            auto *out = static_cast<AudioObjectID *>(outData);
            for (std::uint32_t i = 0; i < count; ++i)
                out[i] = devices[i].id;
            *ioSize = count * 4;
            status = 0;
        } else if (address.selector == kAudioHardwarePropertyDefaultOutputDevice) {
            status = put(&defaultOutput, 4);
        } else if (address.selector == kAudioHardwarePropertyServerIsReachable) {
            const std::uint32_t value = reachable ? 1 : 0;
            status = put(&value, 4);
        }
    } else if (Device *d = device(object)) {
        switch (address.selector) {
        case kAudioAggregateDevicePropertyActiveSubDeviceList:
            if (!d->description.isEmpty()) {
                const std::vector<AudioObjectID> ids = playingMembers(*d);
                const auto n = std::min<std::size_t>(*ioSize / sizeof(AudioObjectID), ids.size());
                if (n > 0)
                    std::memcpy(outData, ids.data(), n * sizeof(AudioObjectID));
                *ioSize = std::uint32_t(n * sizeof(AudioObjectID));
                status = 0;
            }
            break;
        case kAudioDevicePropertyDeviceUID:
            status = putString(d->uid);
            break;
        case kAudioObjectPropertyName:
            status = putString(d->name);
            break;
        case kAudioDevicePropertyTransportType:
            status = put(&d->transport, 4);
            break;
        case kAudioDevicePropertyAvailableNominalSampleRates: {
            // Rounds down to whole ranges, so the size passed to `put` never exceeds the buffer.
            const auto n = std::min<std::size_t>(*ioSize / sizeof(AudioValueRange), d->rates.size());
            status = put(d->rates.data(), std::uint32_t(n * sizeof(AudioValueRange)));
            break;
        }
        case kAudioDevicePropertyNominalSampleRate:
            status = put(&d->nominalRate, sizeof(double));
            break;
        case kAudioDevicePropertyVolumeScalar:
            if (Control *c = control(*d, address)) {
                const float value = float(c->value);
                status = put(&value, 4);
            }
            break;
        case kAudioDevicePropertyMute:
            if (Control *c = control(*d, address)) {
                const std::uint32_t value = std::uint32_t(c->value);
                status = put(&value, 4);
            }
            break;
        default:
            break;
        }
    } else {
        status = kAudioHardwareBadObjectError;
    }
    return record(Op::Get, object, address, status);
}

OSStatus SimulatedHardware::setPropertyData(AudioObjectID object, const PropertyAddress &address, std::uint32_t size,
                                            const void *data)
{
    // Decoded before the failure check so that a refused write is logged with the value it tried
    // to set. The size picks the type: 8 bytes are a double, 4 bytes a float for volume and an
    // unsigned integer otherwise. Any other size leaves the value invalid.
    QVariant value;
    if (size == 8)
        value = *static_cast<const double *>(data);
    else if (size == 4 && address.selector == kAudioDevicePropertyVolumeScalar)
        value = *static_cast<const float *>(data);
    else if (size == 4)
        value = *static_cast<const std::uint32_t *>(data);
    if (auto status = injected(Op::Set, object, address))
        return record(Op::Set, object, address, *status, value);

    OSStatus status = kAudioHardwareUnknownPropertyError;
    if (object == kAudioObjectSystemObject) {
        if (address.selector == kAudioHardwarePropertyDefaultOutputDevice && size == 4) {
            const auto id = value.toUInt();
            // An id that is not in the list is refused and the previous default stays.
            status = device(id) ? 0 : kAudioHardwareBadObjectError;
            if (status == 0)
                defaultOutput = id;
        }
    } else if (Device *d = device(object)) {
        if (address.selector == kAudioDevicePropertyNominalSampleRate && size == 8) {
            const double rate = value.toDouble();
            // Both ends of a range count. A device with the single range 8000 to 192000 takes
            // 44100 but refuses 7999, and a refused rate leaves the current one in place. A device
            // without ranges refuses every rate.
            const bool supported = std::any_of(d->rates.begin(), d->rates.end(), [rate](const AudioValueRange &r) {
                return r.minimum <= rate && rate <= r.maximum;
            });
            status = supported ? 0 : kAudioHardwareIllegalOperationError;
            if (supported)
                d->nominalRate = rate;
        } else if (Control *c = control(*d, address); c && size == 4) {
            // A control that exists but is fixed gives an illegal-operation error, which tells it
            // apart from a missing one, reported as an unknown property.
            status = c->settable ? 0 : kAudioHardwareIllegalOperationError;
            if (c->settable)
                c->value = value.toDouble();
        }
    } else {
        status = kAudioHardwareBadObjectError;
    }
    return record(Op::Set, object, address, status, value);
}

// Knows only volume and mute controls, so it answers false for other properties even where a read
// would succeed. Injected failures are not consulted.
bool SimulatedHardware::hasProperty(AudioObjectID object, const PropertyAddress &address)
{
    bool has = false;
    if (Device *d = device(object))
        has = control(*d, address) != nullptr;
    record(Op::Has, object, address, has ? 0 : kAudioHardwareUnknownPropertyError);
    return has;
}

OSStatus SimulatedHardware::isPropertySettable(AudioObjectID object, const PropertyAddress &address, bool *outSettable)
{
    if (auto status = injected(Op::IsSettable, object, address))
        return record(Op::IsSettable, object, address, *status);
    OSStatus status = kAudioHardwareUnknownPropertyError;
    if (Device *d = device(object)) {
        if (Control *c = control(*d, address)) {
            *outSettable = c->settable;
            status = 0;
        }
    } else {
        status = kAudioHardwareBadObjectError;
    }
    return record(Op::IsSettable, object, address, status);
}

// The object goes into the call log but is not kept with the listener, so `notify` reaches
// listeners by selector alone, whichever object they were registered on.
OSStatus SimulatedHardware::addPropertyListenerBlock(AudioObjectID object, const PropertyAddress &address,
                                                     hal::PropertyListenerBlock block)
{
    if (auto status = injected(Op::AddListener, object, address))
        return record(Op::AddListener, object, address, *status);
    listeners.emplace_back(address, std::move(block));
    return record(Op::AddListener, object, address, 0);
}

OSStatus SimulatedHardware::createAggregateDevice(const QVariantMap &description, AudioObjectID *outDevice)
{
    const PropertyAddress none{};
    if (auto status = injected(Op::Create, 0, none)) {
        calls.push_back({Op::Create, 0, none, description, *status});
        return *status;
    }
    // Reports success with a chosen id but adds no device, so a caller can be given an id that
    // does not match any listed device. `nextAggregateID` does not advance.
    if (createReturnsID) {
        *outDevice = *createReturnsID;
        calls.push_back({Op::Create, 0, none, description, 0});
        return 0;
    }
    Device d;
    d.id = nextAggregateID++;
    d.uid = description.value(QStringLiteral("uid")).toString();
    d.name = description.value(QStringLiteral("name")).toString();
    d.transport = fourCC("grup");
    d.rates = {{8000, 192000}};
    d.description = description;
    *outDevice = d.id;
    calls.push_back({Op::Create, 0, none, description, 0});
    addDevice(std::move(d));
    return 0;
}

OSStatus SimulatedHardware::destroyAggregateDevice(AudioObjectID id)
{
    const PropertyAddress none{};
    if (auto status = injected(Op::Destroy, id, none))
        return record(Op::Destroy, id, none, *status);
    // Only aggregates can be destroyed; a plain device's id is answered like an unknown one and
    // the device stays.
    Device *d = device(id);
    if (!d || d->description.isEmpty())
        return record(Op::Destroy, id, none, kAudioHardwareBadObjectError);
    removeDevice(id);
    return record(Op::Destroy, id, none, 0);
}

void SimulatedHardware::beginAggregateDevice(const QVariantMap &description, AggregateCreated done)
{
    if (!deferBegun) {
        AudioHardware::beginAggregateDevice(description, std::move(done));
        return;
    }
    // The whole creation waits, not just its callback: the device appears, failures are matched
    // and the call is logged when the entry runs. Until then the test sees no trace of it outside
    // `begun`.
    begun.push_back([this, description, done = std::move(done)] {
        AudioObjectID device = kAudioObjectUnknown;
        const OSStatus status = createAggregateDevice(description, &device);
        done(status, device);
    });
}

void SimulatedHardware::beginSetPropertyData(AudioObjectID object, const PropertyAddress &address, std::uint32_t size,
                                             const void *data, Completed done)
{
    if (!deferBegun) {
        AudioHardware::beginSetPropertyData(object, address, size, data, std::move(done));
        return;
    }
    // The caller's buffer may be gone by the time the entry runs, so the bytes are copied now.
    const QByteArray copy(static_cast<const char *>(data), qsizetype(size));
    begun.push_back([this, object, address, size, copy, done = std::move(done)] {
        done(setPropertyData(object, address, size, copy.constData()));
    });
}

void SimulatedHardware::beginDestroyAggregateDevice(AudioObjectID device, Completed done)
{
    if (!deferBegun) {
        AudioHardware::beginDestroyAggregateDevice(device, std::move(done));
        return;
    }
    begun.push_back([this, device, done = std::move(done)] { done(destroyAggregateDevice(device)); });
}

// Runs up to `count` waiting operations, oldest first, and returns how many ran. Work queued by a
// callback counts too: with one entry waiting whose callback begins another, `runBegun(2)` runs
// both.
int SimulatedHardware::runBegun(int count)
{
    int ran = 0;
    while (ran < count && !begun.empty()) {
        // Taken off the queue before it runs, because its callback may add entries or call
        // `runBegun` again, and must not meet the same entry there.
        const std::function<void()> next = std::move(begun.front());
        begun.pop_front();
        next();
        ++ran;
    }
    return ran;
}
