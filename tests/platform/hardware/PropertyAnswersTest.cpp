/*
 * Answers property calls straight from a ServerMirror filled by hand, with no server running. The
 * test puts endpoints into the mirror, removes some and puts them back. It then lets
 * OutputDevices::outputDevices list the devices through MirrorReads, which hands reads to
 * pulse::answers and refuses writes, listeners and aggregates. The mirror must be filled before
 * the listing and stay alive as long as the reader. Each listed device is looked up in the mirror
 * again by its ID, so a mix-up between neighbouring endpoints shows.
 */
#include "platform/hardware/PropertyAnswers.h"
#include "platform/hardware/ServerMirror.h"

#include "audio/OutputDevices.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace hal;
using pulse::Endpoint;
using pulse::ServerMirror;

namespace {

const QString uid = OutputDevices::aggregateUID;

// The read half of the backend: the property calls answered from a mirror, as
// PulseAudioHardware answers them under its lock.
class MirrorReads : public AudioHardware {
public:
    // m_members is declared before m_context because members are constructed in declaration order,
    // and the context is built from it.
    explicit MirrorReads(const ServerMirror &mirror)
        : m_context{mirror, true, uid, m_members, [](const Endpoint &e) {
                        // The transport hangs on the name alone, so the test can work out the
                        // expected value from the uid: "sink14bt" gives Bluetooth, "sink15" USB.
                        return e.name == uid                       ? fourCC("grup")
                            : e.name.endsWith(QLatin1String("bt")) ? fourCC("blue")
                                                                   : fourCC("usb ");
                    }}
    {
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress &address, std::uint32_t *size) override
    {
        return pulse::answers::size(m_context, object, address, size);
    }
    OSStatus getPropertyData(AudioObjectID object, const PropertyAddress &address, std::uint32_t *ioSize,
                             void *data) override
    {
        return pulse::answers::read(m_context, object, address, ioSize, data);
    }
    bool hasProperty(AudioObjectID object, const PropertyAddress &address) override
    {
        // The size is thrown away; a property counts as present when asking for its size succeeds.
        std::uint32_t size = 0;
        return getPropertyDataSize(object, address, &size) == 0;
    }
    OSStatus isPropertySettable(AudioObjectID object, const PropertyAddress &address, bool *settable) override
    {
        return pulse::answers::settable(m_context, object, address, settable);
    }
    OSStatus setPropertyData(AudioObjectID, const PropertyAddress &, std::uint32_t, const void *) override
    {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus addPropertyListenerBlock(AudioObjectID, const PropertyAddress &, PropertyListenerBlock) override
    {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus createAggregateDevice(const QVariantMap &, AudioObjectID *) override
    {
        return kAudioHardwareUnsupportedOperationError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareUnsupportedOperationError; }

private:
    std::vector<std::pair<QString, std::uint32_t>> m_members;
    pulse::AnswerContext m_context;
};

// Builds one half of a device. Sink and monitor share the index, so only isSink and the ".monitor"
// suffix tell the two apart.
Endpoint endpoint(bool isSink, std::uint32_t index, const QString &name, const QString &description)
{
    Endpoint e;
    e.isSink = isSink;
    e.index = index;
    e.name = isSink ? name : name + QStringLiteral(".monitor");
    e.description = isSink ? description : QStringLiteral("Monitor of ") + description;
    e.rate = 48000;
    e.channels = 2;
    e.volume = {0x8000, 0x8000};
    return e;
}

void putDevice(ServerMirror &m, std::uint32_t index, const QString &name, const QString &description)
{
    m.put(endpoint(true, index, name, description));
    m.put(endpoint(false, index, name, description));
}

// Hundreds of sinks with their monitors and the system's own multi-output, some gone and come
// back under other indexes: the listing holds every sink but the multi-output, each under its
// own ID with its own name, and a device that came back under its old ID.
TEST(PropertyAnswers, ListingOfManyDevicesAnswersEachFromItsOwnEndpoint)
{
    ServerMirror m;
    std::vector<QString> names;
    std::map<QString, QString> expected; // uid -> shown name
    for (std::uint32_t i = 0; i < 300; ++i) {
        names.push_back(QStringLiteral("sink%1%2").arg(i).arg(i % 7 == 0 ? QStringLiteral("bt") : QString()));
        // The numbers run against the index, sink0 being "Gerät 299", so a listing left in index
        // order fails the last check. Padding to three digits makes text order equal number order;
        // unpadded, "10" would sort before "2".
        const QString description = QStringLiteral("Gerät %1").arg(299 - i, 3, 10, QLatin1Char('0'));
        putDevice(m, i, names[i], description);
        expected[names[i]] = description;
    }
    putDevice(m, 300, uid, OutputDevices::aggregateName);
    const AudioObjectID comesBack = m.sinkByName(QStringLiteral("sink10"))->id;
    // Indexes 10 to 19 go, sinks and monitors alike. The first five return as 410 to 414 and the
    // other five stay away, which leaves 295 expected sinks.
    for (std::uint32_t i = 10; i < 20; ++i) {
        m.remove(true, i);
        m.remove(false, i);
    }
    for (std::uint32_t i = 10; i < 15; ++i)
        putDevice(m, 400 + i, names[i], expected[names[i]]);
    for (std::uint32_t i = 15; i < 20; ++i)
        expected.erase(names[i]);

    MirrorReads hw(m);
    const QList<AudioOutputDevice> listed = OutputDevices::outputDevices(hw);
    ASSERT_EQ(std::size_t(listed.size()), expected.size());
    std::map<AudioObjectID, QString> ids;
    for (const AudioOutputDevice &device : listed) {
        SCOPED_TRACE(device.uid.toStdString());
        ASSERT_TRUE(expected.count(device.uid));
        EXPECT_EQ(device.name, expected[device.uid]);
        EXPECT_EQ(device.transport, device.uid.endsWith(QLatin1String("bt")) ? Transport::bluetooth : Transport::usb);
        const Endpoint *e = m.endpoint(device.id);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->name, device.uid);
        // emplace reports false when the ID is already a key, which would mean two devices share
        // it.
        EXPECT_TRUE(ids.emplace(device.id, device.uid).second) << "ID " << device.id << " listed twice";
    }
    // The index changed from 10 to 410, so an ID derived from the index could not pass here; it
    // has to follow the name.
    EXPECT_EQ(m.sinkByName(QStringLiteral("sink10"))->id, comesBack);
    // Sorted by the shown name: "Gerät 000" belongs to the last sink.
    EXPECT_EQ(listed.front().uid, QStringLiteral("sink299"));
}

} // namespace
