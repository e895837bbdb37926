/*
 * Reads and shapes the sound server's output devices through the hardware port: it lists and sorts
 * them, finds a sample rate they share, reads and sets volumes, and builds or removes the one
 * multi-output device that carries aggregateUID. The functions keep no state of their own, so what
 * they know comes from their arguments and from reading the server afresh. A build runs in a fixed
 * order: old devices with that UID go, the members are set to the common rate, the aggregate is
 * requested from a description map, and createdMultiOutput judges the result. createMultiOutput
 * does this in one blocking call, while beginMultiOutput delivers the same result through a
 * callback.
 */
#include "audio/OutputDevices.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

using namespace hal;

namespace OutputDevices {

namespace {

constexpr PropertyAddress global(FourCharCode selector, std::uint32_t element = kAudioObjectPropertyElementMain)
{
    return {selector, kAudioObjectPropertyScopeGlobal, element};
}

constexpr PropertyAddress output(FourCharCode selector, std::uint32_t element = kAudioObjectPropertyElementMain)
{
    return {selector, kAudioObjectPropertyScopeOutput, element};
}

// The status is dropped on purpose of the flow: a device that refuses the rate does not stop the
// build.
void setNominalRate(AudioHardware &hw, AudioObjectID device, double rate)
{
    const PropertyAddress address = global(kAudioDevicePropertyNominalSampleRate);
    hw.setPropertyData(device, address, sizeof rate, &rate);
}

QCollator nameCollator()
{
    QLocale locale;
    // The C locale compares code points, which would put "Zimmer" before "aux"; names are
    // ordered as a person reads them, so fall back to the language of the user interface.
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::German, QLocale::Germany);
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

} // namespace

// Gives nullopt both for a failed read and for a null string. The reference starts as null and is
// adopted before the status is looked at, so both outcomes pass through the same ownership step.
std::optional<QString> readString(AudioHardware &hw, AudioObjectID object, const PropertyAddress &address)
{
    StringRef ref = nullptr;
    std::uint32_t size = kStringRefSize;
    const OSStatus status = hw.getPropertyData(object, address, &size, &ref);
    auto owned = adoptString(ref);
    if (status != 0 || !owned)
        return std::nullopt;
    return *owned;
}

// Asks for the size first, then reads that many IDs. An empty result can mean a failed read as
// well as a server without devices; callers cannot tell the two apart here.
std::vector<AudioObjectID> allDeviceIDs(AudioHardware &hw)
{
    const PropertyAddress address = global(kAudioHardwarePropertyDevices);
    std::uint32_t size = 0;
    if (hw.getPropertyDataSize(kAudioObjectSystemObject, address, &size) != 0 || size < sizeof(AudioObjectID))
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
    if (hw.getPropertyData(kAudioObjectSystemObject, address, &size, ids.data()) != 0)
        return {};
    return ids;
}

QList<AudioOutputDevice> outputDevices(AudioHardware &hw)
{
    QList<AudioOutputDevice> devices;
    {
        // The inner block ends the batch once the reads are done, before the sorting, which needs
        // no hardware.
        const ReadBatch reads(hw);
        for (AudioObjectID id : allDeviceIDs(hw)) {
            std::uint32_t streamsSize = 0;
            // A device without output streams, such as a microphone, cannot play and is left out.
            if (hw.getPropertyDataSize(id, output(kAudioDevicePropertyStreams), &streamsSize) != 0 || streamsSize == 0)
                continue;
            const auto uid = readString(hw, id, global(kAudioDevicePropertyDeviceUID));
            // The UID identifies a device in the build description, so one without it is unusable.
            // The multi-output itself is skipped too, or it could be picked as a member of itself.
            if (!uid || *uid == aggregateUID)
                continue;
            const auto name = readString(hw, id, global(kAudioObjectPropertyName));
            devices.append({id, *uid, name.value_or(QStringLiteral("Unbekannt")), transportType(hw, id)});
        }
    }
    sortByName(devices);
    return devices;
}

void sortByName(QList<AudioOutputDevice> &devices)
{
    // The sort is stable, so devices whose names compare equal, also those differing only in case,
    // keep the order they came in.
    const QCollator collator = nameCollator();
    std::stable_sort(devices.begin(), devices.end(), [&](const AudioOutputDevice &a, const AudioOutputDevice &b) {
        return collator.compare(a.name, b.name) < 0;
    });
}

Transport transportType(AudioHardware &hw, AudioObjectID device)
{
    FourCharCode code = 0;
    std::uint32_t size = sizeof code;
    if (hw.getPropertyData(device, global(kAudioDevicePropertyTransportType), &size, &code) != 0)
        return Transport::other;
    return transportFromCode(code);
}

// Turns the reported ranges into single rates, ascending and without duplicates. A range of 44100
// to 96000 gives 44100, 48000, 88200 and 96000. Empty means that nothing usable was reported.
std::vector<double> availableSampleRates(AudioHardware &hw, AudioObjectID device)
{
    static constexpr double standardRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    const PropertyAddress address = output(kAudioDevicePropertyAvailableNominalSampleRates);
    std::uint32_t size = 0;
    if (hw.getPropertyDataSize(device, address, &size) != 0 || size < sizeof(AudioValueRange))
        return {};
    std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
    if (hw.getPropertyData(device, address, &size, ranges.data()) != 0)
        return {};
    std::set<double> rates;
    for (const AudioValueRange &range : ranges) {
        // A fixed rate arrives as a range of zero width and is kept even when it is not among the
        // standard ones.
        if (range.minimum == range.maximum) {
            rates.insert(range.minimum);
            continue;
        }
        rates.insert(range.minimum);
        rates.insert(range.maximum);
        for (double rate : standardRates)
            if (range.minimum <= rate && rate <= range.maximum)
                rates.insert(rate);
    }
    return {rates.begin(), rates.end()};
}

// Picks the highest rate that the devices have in common: {44100, 48000, 96000} and {44100, 48000}
// give 48000.
double commonSampleRate(AudioHardware &hw, const std::vector<AudioObjectID> &devices)
{
    constexpr double fallback = 44100;
    std::optional<std::set<double>> common;
    for (AudioObjectID id : devices) {
        const auto rates = availableSampleRates(hw, id);
        // A device that reports no rates sets no limit; intersecting with its empty set would
        // force the fallback on the others.
        if (rates.empty())
            continue;
        const std::set<double> set(rates.begin(), rates.end());
        // The optional separates "no device counted yet" from "nothing in common": an intersection
        // that became empty stays empty.
        if (!common) {
            common = set;
            continue;
        }
        std::set<double> both;
        std::set_intersection(common->begin(), common->end(), set.begin(), set.end(),
                              std::inserter(both, both.begin()));
        common = std::move(both);
    }
    if (!common || common->empty())
        return fallback;
    return *common->rbegin();
}

std::optional<float> volume(AudioHardware &hw, AudioObjectID device)
{
    // Element 0 is the main control; channel 1 stands in when that is missing or its read fails.
    for (std::uint32_t element : {0u, 1u}) {
        const PropertyAddress address = output(kAudioDevicePropertyVolumeScalar, element);
        if (!hw.hasProperty(device, address))
            continue;
        float value = 0;
        std::uint32_t size = sizeof value;
        if (hw.getPropertyData(device, address, &size, &value) == 0)
            return value;
    }
    return std::nullopt;
}

bool setVolume(AudioHardware &hw, float value, AudioObjectID device)
{
    // Clamps to 0..1, so 1.7 becomes 1 and -0.5 becomes 0. NaN needs its own test because std::min
    // would hand it through and the check below zero would not catch it; it becomes 1.
    float v = std::isnan(value) ? 1.0f : std::min(value, 1.0f);
    if (v < 0)
        v = 0;

    const PropertyAddress main = output(kAudioDevicePropertyVolumeScalar, 0);
    if (hw.hasProperty(device, main)) {
        bool settable = false;
        if (hw.isPropertySettable(device, main, &settable) == 0 && settable
            && hw.setPropertyData(device, main, sizeof v, &v) == 0)
            return true;
    }
    // Reached when the main control is missing, not settable or refuses the write. Both channels
    // are tried, and one that accepts is enough for true.
    bool applied = false;
    for (std::uint32_t element : {1u, 2u}) {
        const PropertyAddress channel = output(kAudioDevicePropertyVolumeScalar, element);
        if (hw.hasProperty(device, channel) && hw.setPropertyData(device, channel, sizeof v, &v) == 0)
            applied = true;
    }
    return applied;
}

QVariantMap multiOutputDescription(const QList<AudioOutputDevice> &devices, const AudioOutputDevice &master,
                                   const LatencyFrames &extraLatencyFrames)
{
    QVariantList subdevices;
    for (const AudioOutputDevice &device : devices) {
        QVariantMap sub;
        sub.insert(QLatin1String(kAudioSubDeviceUIDKey), device.uid);
        // The master is the clock the others follow, so it alone goes without drift compensation.
        sub.insert(QLatin1String(kAudioSubDeviceDriftCompensationKey), device.uid == master.uid ? 0 : 1);
        // Latencies are looked up by UID. The threshold applies before rounding: 0.6 frames adds
        // no key, while 1.5 is stored as 2.
        const auto latency = extraLatencyFrames.constFind(device.uid);
        // A NaN fails the comparison and adds no key; std::round rounds halves away from zero.
        if (latency != extraLatencyFrames.cend() && *latency >= 1.0)
            sub.insert(QLatin1String(kAudioSubDeviceExtraOutputLatencyKey), qint64(std::llround(*latency)));
        subdevices.append(sub);
    }
    // Stacked makes the members play the same channels rather than add theirs up, and a device
    // that is not private is visible to other processes.
    return {
        {QLatin1String(kAudioAggregateDeviceNameKey), aggregateName},
        {QLatin1String(kAudioAggregateDeviceUIDKey), aggregateUID},
        {QLatin1String(kAudioAggregateDeviceSubDeviceListKey), subdevices},
        {QLatin1String(kAudioAggregateDeviceMasterSubDeviceKey), master.uid},
        {QLatin1String(kAudioAggregateDeviceIsStackedKey), 1},
        {QLatin1String(kAudioAggregateDeviceIsPrivateKey), 0},
    };
}

std::optional<AudioObjectID> createMultiOutput(AudioHardware &hw, const QList<AudioOutputDevice> &devices,
                                               const AudioOutputDevice &master, const LatencyFrames &extraLatencyFrames)
{
    std::vector<AudioObjectID> ids;
    for (const AudioOutputDevice &device : devices)
        ids.push_back(device.id);
    return createMultiOutput(hw, devices, master, extraLatencyFrames, commonSampleRate(hw, ids));
}

std::optional<AudioObjectID> createMultiOutput(AudioHardware &hw, const QList<AudioOutputDevice> &devices,
                                               const AudioOutputDevice &master, const LatencyFrames &extraLatencyFrames,
                                               double rate)
{
    if (devices.isEmpty())
        return std::nullopt;
    // The new device takes the same UID, so the old one goes first. This comes after the empty
    // check: a call without devices leaves an existing output alone.
    destroyExistingMultiOutput(hw);

    for (const AudioOutputDevice &device : devices)
        setNominalRate(hw, device.id, rate);

    AudioObjectID aggregate = 0;
    const OSStatus status =
        hw.createAggregateDevice(multiOutputDescription(devices, master, extraLatencyFrames), &aggregate);
    return createdMultiOutput(hw, status, aggregate, rate);
}

// With no devices, `done` runs before this function returns; otherwise the hardware's completion
// calls it. The completion holds `hw` by reference, so the hardware must still exist by then.
void beginMultiOutput(AudioHardware &hw, const QList<AudioOutputDevice> &devices, const AudioOutputDevice &master,
                      const LatencyFrames &extraLatencyFrames, double rate, MultiOutputCreated done)
{
    if (devices.isEmpty()) {
        done(std::nullopt);
        return;
    }
    // A device still going from an earlier switch is removed on the way, before this one is built.
    for (AudioObjectID id : allDeviceIDs(hw)) {
        const auto uid = readString(hw, id, global(kAudioDevicePropertyDeviceUID));
        if (uid && *uid == aggregateUID)
            hw.beginDestroyAggregateDevice(id, [](OSStatus) {});
    }

    for (const AudioOutputDevice &device : devices)
        setNominalRate(hw, device.id, rate);

    hw.beginAggregateDevice(multiOutputDescription(devices, master, extraLatencyFrames),
                            [&hw, rate, done = std::move(done)](OSStatus status, AudioObjectID aggregate) {
                                done(createdMultiOutput(hw, status, aggregate, rate));
                            });
}

// Shared ending of both ways to build. Status 0 with ID 0 counts as a failure too, and is then
// logged with code 0. The aggregate gets its rate only here, since it has no ID before.
std::optional<AudioObjectID> createdMultiOutput(AudioHardware &hw, OSStatus status, AudioObjectID aggregate,
                                                double rate)
{
    if (status == 0 && aggregate != 0) {
        setNominalRate(hw, aggregate, rate);
        return aggregate;
    }
    std::printf("Orvalune: AudioHardwareCreateAggregateDevice failed (%d)\n", int(status));
    std::fflush(stdout);
    return std::nullopt;
}

void destroyExistingMultiOutput(AudioHardware &hw)
{
    // Matching by UID instead of a remembered ID also finds a device left by an earlier run. The
    // IDs are copied out first, so removing one does not disturb the loop.
    for (AudioObjectID id : allDeviceIDs(hw)) {
        const auto uid = readString(hw, id, global(kAudioDevicePropertyDeviceUID));
        if (uid && *uid == aggregateUID)
            hw.destroyAggregateDevice(id);
    }
}

} // namespace OutputDevices
