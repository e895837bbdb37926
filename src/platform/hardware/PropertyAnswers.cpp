/*
 * Answers size, read and settable queries about a device or the system object out of the mirror in
 * AnswerContext, without asking the server. Each of the three calls goes through find(), which
 * turns the object id into an endpoint and picks the table row that fits the selector, the kind of
 * object and the address. The row's functions then give the size or copy the value out through
 * Out, which also does the buffer checks. Nothing is remembered between calls, so an answer is as
 * fresh as the mirror, which must not change while a call runs.
 */
#include "platform/hardware/PropertyAnswers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace hal;

namespace pulse::answers {

namespace {

constexpr double volumeNorm = 0x10000; // PA_VOLUME_NORM

// Where a read puts its value.
struct Out {
    // In: the bytes the caller's buffer holds. Out, on success: the bytes written.
    std::uint32_t *ioSize;
    void *data;

    // Checks the room first, so a refused read leaves both the buffer and ioSize as they were. A
    // larger buffer is fine: 8 bytes offered for a 4-byte value come back as ioSize 4.
    OSStatus put(const void *value, std::uint32_t size) const
    {
        if (*ioSize < size)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(data, value, size);
        *ioSize = size;
        return 0;
    }
    // Hands out a newly allocated string by pointer, which the reader then owns and has to delete.
    // The size check comes before the allocation, so a refused read leaks nothing.
    OSStatus putString(const QString &text) const
    {
        if (*ioSize < kStringRefSize)
            return kAudioHardwareBadPropertySizeError;
        StringRef ref = new QString(text);
        std::memcpy(data, &ref, kStringRefSize);
        *ioSize = kStringRefSize;
        return 0;
    }
    // Unlike put(), a short buffer is no error: with room for two ids and three in the list, the
    // first two are written and ioSize says so. The list may have grown since the caller asked for
    // its size.
    OSStatus putIDs(const std::vector<AudioObjectID> &ids) const
    {
        const std::size_t count = std::min<std::size_t>(*ioSize / sizeof(AudioObjectID), ids.size());
        std::memcpy(data, ids.data(), count * sizeof(AudioObjectID));
        *ioSize = std::uint32_t(count * sizeof(AudioObjectID));
        return 0;
    }
};

// Which objects a row applies to: device takes sinks and sources alike, sink leaves the sources
// out, and aggregate means the one sink that bears the context's aggregateUID.
enum class On { system, device, sink, aggregate };

// One property: on what kind of object, whether this address of it exists, its size, how it
// reads (none: size only) and whether it may be written.
struct Entry {
    FourCharCode selector;
    On on;
    // Gets a null endpoint for the system rows, so a test used there must not look at it.
    bool (*exists)(const Endpoint *, const PropertyAddress &);
    std::uint32_t (*size)(const AnswerContext &, const Endpoint *, const PropertyAddress &);
    OSStatus (*read)(const AnswerContext &, const Endpoint *, const PropertyAddress &, const Out &);
    bool settable;
};

bool always(const Endpoint *, const PropertyAddress &)
{
    return true;
}

// Keeps the order in which the members were built and skips those whose sink is gone. Size and
// read both call it, so they agree as long as the mirror does not change between them.
std::vector<AudioObjectID> memberIDs(const AnswerContext &c)
{
    std::vector<AudioObjectID> ids;
    // A member plays while its loopback is loaded: PipeWire accepts one to a sink it cannot
    // find, and unloads it a moment later.
    for (const auto &[name, loopback] : c.aggregateMembers)
        if (const Endpoint *member = c.mirror.sinkByName(name); member && c.mirror.modules().count(loopback))
            ids.push_back(member->id);
    return ids;
}

// Element 0 is the whole sink, 1 and 2 are its first two channels. A mono sink has min(2, 1) = 1
// as its last element; a 5.1 sink still ends at 2.
bool hasVolumeElement(const Endpoint *e, const PropertyAddress &a)
{
    return isVolume(a) && a.element <= std::min<std::uint32_t>(2, e->channels);
}

// Each selector has one row. A selector that applied to several kinds of object would need a row
// for each, since find() goes on searching when a row does not fit.
const Entry table[] = {
    {kAudioHardwarePropertyDevices, On::system, always,
     [](const AnswerContext &c, const Endpoint *, const PropertyAddress &) {
         return std::uint32_t(c.mirror.deviceCount() * sizeof(AudioObjectID));
     },
     [](const AnswerContext &c, const Endpoint *, const PropertyAddress &, const Out &out) {
         return out.putIDs(c.mirror.deviceIDs());
     },
     false},
    {kAudioHardwarePropertyDefaultOutputDevice, On::system, always,
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) {
         return std::uint32_t(sizeof(AudioObjectID));
     },
     [](const AnswerContext &c, const Endpoint *, const PropertyAddress &, const Out &out) {
         // Before the first listings are complete a missing default would look like "no default
         // device", so the read fails instead.
         if (!c.synced)
             return kAudioHardwareNotRunningError;
         const Endpoint *sink = c.mirror.sinkByName(c.mirror.defaultSink());
         // A synced server whose default sink is not in the mirror gives the unknown id with
         // success, not an error.
         const AudioObjectID id = sink ? sink->id : kAudioObjectUnknown;
         return out.put(&id, sizeof id);
     },
     true},
    {kAudioHardwarePropertyServerIsReachable, On::system, always,
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) {
         return std::uint32_t(sizeof(std::uint32_t));
     },
     [](const AnswerContext &c, const Endpoint *, const PropertyAddress &, const Out &out) {
         // Answers without a sync as well, since this is the property that tells callers about it.
         const std::uint32_t reachable = c.synced ? 1 : 0;
         return out.put(&reachable, sizeof reachable);
     },
     false},
    {kAudioDevicePropertyDeviceUID, On::device, always,
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) { return kStringRefSize; },
     [](const AnswerContext &, const Endpoint *e, const PropertyAddress &, const Out &out) {
         return out.putString(e->name);
     },
     false},
    {kAudioObjectPropertyName, On::device, always,
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) { return kStringRefSize; },
     [](const AnswerContext &c, const Endpoint *e, const PropertyAddress &, const Out &out) {
         return out.putString(c.name ? c.name(*e) : e->description);
     },
     false},
    {kAudioDevicePropertyTransportType, On::device, always,
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) { return std::uint32_t(4); },
     [](const AnswerContext &c, const Endpoint *e, const PropertyAddress &, const Out &out) {
         // Called without a check, so a context has to bring a transport function; the name
         // function above may be left out.
         const FourCharCode code = c.transport(*e);
         return out.put(&code, sizeof code);
     },
     false},
    // One stream in the direction the endpoint plays or records; asked for its size only.
    {kAudioDevicePropertyStreams, On::device, always,
     [](const AnswerContext &, const Endpoint *e, const PropertyAddress &a) {
         // 4 bytes stand for one stream, 0 for none in that direction. A sink asked in the input
         // scope gets 0, and so does a source in the output scope; the global scope counts either
         // way.
         const bool output = a.scope == kAudioObjectPropertyScopeOutput;
         const bool global = a.scope == kAudioObjectPropertyScopeGlobal;
         return (global || output == e->isSink) ? 4u : 0u;
     },
     nullptr, false},
    // The server runs a sink at the rate it was opened with; clients cannot change it.
    {kAudioDevicePropertyAvailableNominalSampleRates, On::device, always,
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) {
         return std::uint32_t(sizeof(AudioValueRange));
     },
     [](const AnswerContext &, const Endpoint *e, const PropertyAddress &, const Out &out) {
         // Both ends are the same, so the range holds a single rate: a sink at 48000 gives 48000
         // to 48000.
         const AudioValueRange range{double(e->rate), double(e->rate)};
         return out.put(&range, sizeof range);
     },
     false},
    {kAudioDevicePropertyNominalSampleRate, On::device, always,
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) { return std::uint32_t(sizeof(double)); },
     [](const AnswerContext &, const Endpoint *e, const PropertyAddress &, const Out &out) {
         const double rate = e->rate;
         return out.put(&rate, sizeof rate);
     },
     false},
    {kAudioDevicePropertyVolumeScalar, On::sink, hasVolumeElement,
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) { return std::uint32_t(sizeof(float)); },
     [](const AnswerContext &, const Endpoint *e, const PropertyAddress &a, const Out &out) {
         // The exists test went by the channel count; this goes by the volume list itself, which
         // is what gets indexed below.
         if (e->volume.empty() || a.element > e->volume.size())
             return kAudioHardwareUnknownPropertyError;
         // Element 0 reads as the loudest channel, not the mean: raw 0x8000 and 0x10000 read as
         // 1.0. Writing element 0 scales by the loudest channel too, so a value read can be
         // written back without a change.
         const float value = a.element == 0 ? scalarVolume(*std::max_element(e->volume.begin(), e->volume.end()))
                                            : scalarVolume(e->volume[a.element - 1]);
         return out.put(&value, sizeof value);
     },
     true},
    {kAudioDevicePropertyMute, On::sink, [](const Endpoint *, const PropertyAddress &a) { return isMute(a); },
     [](const AnswerContext &, const Endpoint *, const PropertyAddress &) {
         return std::uint32_t(sizeof(std::uint32_t));
     },
     [](const AnswerContext &, const Endpoint *e, const PropertyAddress &, const Out &out) {
         const std::uint32_t value = e->mute ? 1 : 0;
         return out.put(&value, sizeof value);
     },
     true},
    {kAudioAggregateDevicePropertyActiveSubDeviceList, On::aggregate, always,
     [](const AnswerContext &c, const Endpoint *, const PropertyAddress &) {
         return std::uint32_t(memberIDs(c).size() * sizeof(AudioObjectID));
     },
     [](const AnswerContext &c, const Endpoint *, const PropertyAddress &, const Out &out) {
         return out.putIDs(memberIDs(c));
     },
     false},
};

// The entry for this address, or the status that says why there is none.
OSStatus find(const AnswerContext &c, AudioObjectID object, const PropertyAddress &address, const Entry **entry,
              const Endpoint **endpoint)
{
    *endpoint = nullptr;
    // The system object is no endpoint of the mirror, so it skips the look-up and leaves the
    // endpoint null.
    const bool system = object == kAudioObjectSystemObject;
    if (!system) {
        *endpoint = c.mirror.endpoint(object);
        if (!*endpoint)
            return kAudioHardwareBadObjectError;
    }
    for (const Entry &e : table) {
        if (e.selector != address.selector)
            continue;
        // The system object matches system rows alone, and an endpoint never matches one; that
        // keeps the null endpoint away from the rows that read it.
        const bool fits = system ? e.on == On::system
                                 : e.on == On::device || (e.on == On::sink && (*endpoint)->isSink)
                || (e.on == On::aggregate && (*endpoint)->isSink && (*endpoint)->name == c.aggregateUID);
        if (fits && e.exists(*endpoint, address)) {
            *entry = &e;
            return 0;
        }
    }
    // Covers an unknown selector, a known one on the wrong kind of object, and a scope or element
    // that does not exist there.
    return kAudioHardwareUnknownPropertyError;
}

} // namespace

// Leaves the element open; hasVolumeElement() limits it for reads and the writer checks it again.
bool isVolume(const PropertyAddress &a)
{
    return a.selector == kAudioDevicePropertyVolumeScalar && a.scope == kAudioObjectPropertyScopeOutput;
}

bool isMute(const PropertyAddress &a)
{
    return a.selector == kAudioDevicePropertyMute && a.scope == kAudioObjectPropertyScopeOutput && a.element == 0;
}

float scalarVolume(std::uint32_t raw)
{
    return std::min(1.0f, float(double(raw) / volumeNorm));
}

// Does not clamp: the caller passes a number from 0 to 1. 0.5 gives 32768, half of 0x10000.
std::uint32_t rawVolume(float scalar)
{
    return std::uint32_t(std::lround(double(scalar) * volumeNorm));
}

OSStatus size(const AnswerContext &c, AudioObjectID object, const PropertyAddress &address, std::uint32_t *outSize)
{
    const Entry *entry = nullptr;
    const Endpoint *e = nullptr;
    if (const OSStatus status = find(c, object, address, &entry, &e))
        return status;
    *outSize = entry->size(c, e, address);
    return 0;
}

OSStatus read(const AnswerContext &c, AudioObjectID object, const PropertyAddress &address, std::uint32_t *ioSize,
              void *outData)
{
    const Entry *entry = nullptr;
    const Endpoint *e = nullptr;
    if (const OSStatus status = find(c, object, address, &entry, &e))
        return status;
    // The streams row has a size but no value, so a read of it is refused although size()
    // succeeds.
    if (!entry->read)
        return kAudioHardwareUnknownPropertyError;
    return entry->read(c, e, address, Out{ioSize, outData});
}

OSStatus settable(const AnswerContext &c, AudioObjectID object, const PropertyAddress &address, bool *outSettable)
{
    const Entry *entry = nullptr;
    const Endpoint *e = nullptr;
    if (const OSStatus status = find(c, object, address, &entry, &e))
        return status;
    *outSettable = entry->settable;
    return 0;
}

} // namespace pulse::answers
