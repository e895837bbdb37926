#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

// The audio hardware property layer: objects addressed by numeric IDs, properties by
// (selector, scope, element), statuses where 0 is success. The system's device code talks
// only to this interface; the sound-server backend and the tests' simulated hardware answer it.
namespace hal {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCC(const char (&code)[5])
{
    return (FourCharCode(std::uint8_t(code[0])) << 24) | (FourCharCode(std::uint8_t(code[1])) << 16)
        | (FourCharCode(std::uint8_t(code[2])) << 8) | FourCharCode(std::uint8_t(code[3]));
}

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    friend bool operator==(const PropertyAddress &, const PropertyAddress &) = default;
};

struct AudioValueRange {
    double minimum = 0;
    double maximum = 0;
};

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr std::uint32_t kAudioObjectPropertyScopeOutput = fourCC("outp");
constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

constexpr FourCharCode kAudioHardwarePropertyDevices = fourCC("dev#");
constexpr FourCharCode kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
// On the system object, 32 bits: 1 while the sound server answers and the device list is its
// own, 0 while none can be reached (the list is then empty, whatever is plugged in), and
// kAudioHardwareServerConnecting while the first connection is still being made (bounded): the
// list is empty and says nothing yet. Listeners hear each change.
constexpr FourCharCode kAudioHardwarePropertyServerIsReachable = fourCC("srv?");
constexpr std::uint32_t kAudioHardwareServerConnecting = 2;
constexpr FourCharCode kAudioDevicePropertyDeviceUID = fourCC("uid ");
constexpr FourCharCode kAudioObjectPropertyName = fourCC("lnam");
constexpr FourCharCode kAudioDevicePropertyTransportType = fourCC("tran");
constexpr FourCharCode kAudioDevicePropertyStreams = fourCC("stm#");
constexpr FourCharCode kAudioDevicePropertyAvailableNominalSampleRates = fourCC("nsr#");
constexpr FourCharCode kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
constexpr FourCharCode kAudioDevicePropertyVolumeScalar = fourCC("volm");
constexpr FourCharCode kAudioDevicePropertyMute = fourCC("mute");
// On an aggregate: the IDs of the members that play in it (fewer than asked for when some
// could not be taken in).
constexpr FourCharCode kAudioAggregateDevicePropertyActiveSubDeviceList = fourCC("agrp");

constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCC("unop"));
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCC("!siz"));
constexpr OSStatus kAudio_ParamError = -50;

// A string property travels through an 8-byte buffer as a pointer to a string that the
// reader then owns. A null pointer is a property that exists but holds no string.
using StringRef = QString *;
// The size of a string property: the pointer's own, not the string's.
// NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer itself is the property's value
inline constexpr std::uint32_t kStringRefSize = sizeof(StringRef);
static_assert(kStringRefSize == 8, "string references are 8 bytes wide");

inline std::unique_ptr<QString> adoptString(StringRef ref)
{
    return std::unique_ptr<QString>(ref);
}

// Keys of the aggregate description dictionary.
inline constexpr const char *kAudioAggregateDeviceNameKey = "name";
inline constexpr const char *kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char *kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr const char *kAudioAggregateDeviceMasterSubDeviceKey = "master";
inline constexpr const char *kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char *kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char *kAudioSubDeviceUIDKey = "uid";
inline constexpr const char *kAudioSubDeviceDriftCompensationKey = "drift";
inline constexpr const char *kAudioSubDeviceExtraOutputLatencyKey = "latency-out";

// Runs on the Qt main thread after each change of the listened property.
using PropertyListenerBlock = std::function<void(std::uint32_t count, const PropertyAddress *addresses)>;

// The outcome of building an aggregate: a status and, where it is 0, the new device.
using AggregateCreated = std::function<void(OSStatus status, AudioObjectID device)>;
// The outcome of a write or a removal begun without waiting.
using Completed = std::function<void(OSStatus status)>;

// All calls are made on the Qt main thread and, but for the begin… calls, synchronous.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress &address,
                                         std::uint32_t *outSize) = 0;
    // ioSize holds the buffer's size on entry and the bytes written on return.
    virtual OSStatus getPropertyData(AudioObjectID object, const PropertyAddress &address, std::uint32_t *ioSize,
                                     void *outData) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const PropertyAddress &address, std::uint32_t size,
                                     const void *data) = 0;
    virtual bool hasProperty(AudioObjectID object, const PropertyAddress &address) = 0;
    virtual OSStatus isPropertySettable(AudioObjectID object, const PropertyAddress &address, bool *outSettable) = 0;
    // The registration lasts as long as the hardware object.
    virtual OSStatus addPropertyListenerBlock(AudioObjectID object, const PropertyAddress &address,
                                              PropertyListenerBlock block) = 0;
    virtual OSStatus createAggregateDevice(const QVariantMap &description, AudioObjectID *outDevice) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    // The begin… calls do what their synchronous namesakes do without keeping the caller waiting
    // for the server: `done` gets the outcome on the Qt main thread, inside the call where the
    // hardware answers at once, otherwise later from the event loop or finishBegun. What is
    // begun is carried out in the order begun; a read made meanwhile may not show it yet.
    // An override keeps `done` until the end, hence by value.
    // NOLINTBEGIN(performance-unnecessary-value-param)
    virtual void beginAggregateDevice(const QVariantMap &description, AggregateCreated done)
    {
        AudioObjectID device = kAudioObjectUnknown;
        const OSStatus status = createAggregateDevice(description, &device);
        done(status, device);
    }
    // The data is copied before the call returns.
    virtual void beginSetPropertyData(AudioObjectID object, const PropertyAddress &address, std::uint32_t size,
                                      const void *data, Completed done)
    {
        done(setPropertyData(object, address, size, data));
    }
    virtual void beginDestroyAggregateDevice(AudioObjectID device, Completed done)
    {
        done(destroyAggregateDevice(device));
    }
    // NOLINTEND(performance-unnecessary-value-param)
    // Returns once the `done` of everything begun has run, also of what those begin in turn.
    virtual void finishBegun() {}

    // Brackets many reads in a row (a listing), so that a hardware whose every read waits for
    // a shared lock waits once for all of them. Nested pairs are allowed. A write inside the
    // bracket still works; the reads after it wait anew.
    virtual void beginReads() {}
    virtual void endReads() {}
};

// Holds a bracket of reads for its scope.
class ReadBatch {
public:
    explicit ReadBatch(AudioHardware &hw) : m_hw(hw) { m_hw.beginReads(); }
    ~ReadBatch() { m_hw.endReads(); }
    ReadBatch(const ReadBatch &) = delete;
    ReadBatch &operator=(const ReadBatch &) = delete;

private:
    AudioHardware &m_hw;
};

} // namespace hal
