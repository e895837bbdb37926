/*
 * Runs the PulseAudioHardware layer against a sound server started by a fixture and compares what
 * the layer reports with what the server says through pactl. A test starts the fixture with its
 * null sinks, connects the layer to the fixture's address, acts through OutputDevices or raw
 * property calls, and then reads sink fields, module lists or the default sink back. Writes made
 * through the layer are checked on the server at once. Changes made behind its back, and listener
 * calls, arrive later and are polled for with waitFor. Later tests stop, freeze and restart the
 * server under a living layer, so device IDs and listener counts have to hold across that.
 */
#include "platform/hardware/PulseAudioHardware.h"

#include "audio/OutputDevices.h"
#include "platform/hardware/MultiOutputPlan.h"

#include "DirectTermination.h"
#include "HardwareTestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace hal;

namespace {

// Adds nothing to OnBothServers. It gives these tests a suite name of their own, to which the
// instantiation at the end of the file attaches the two servers.
class PulseAudioHardwareOn : public OnBothServers {};

// Both properties belong to the system object, not to a device, so the tests pass these addresses
// together with kAudioObjectSystemObject.
const PropertyAddress devicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
const PropertyAddress defaultAddress{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0};

// The element picks the channel: the volume test writes element 1 and expects front-left to
// change, then element 2 and expects front-right.
PropertyAddress volumeAt(std::uint32_t element)
{
    return {kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, element};
}

// Returns a copy, so the result outlives the list, which is often the temporary that outputDevices
// returns. It is empty when no device has the uid; callers that dereference it straight away rely
// on the fixture having made that sink.
std::optional<AudioOutputDevice> byUID(const QList<AudioOutputDevice> &devices, const QString &uid)
{
    for (const auto &d : devices)
        if (d.uid == uid)
            return d;
    return std::nullopt;
}

// Compares the whole name, so module-null-sink does not catch module-null-source, and keeps the
// order of pulse.modules().
QList<PulseFixture::Module> modulesNamed(const PulseFixture &pulse, const QString &name)
{
    QList<PulseFixture::Module> out;
    for (const auto &m : pulse.modules())
        if (m.name == name)
            out << m;
    return out;
}

// 13 is the length of "latency_msec=", so "source=a.monitor sink=b latency_msec=50" gives 50.
// Without such an argument the result is -1, which no check here takes for a latency; text that is
// no number gives 0, as toInt does.
int loopbackLatency(const PulseFixture::Module &m)
{
    for (const QString &arg : m.arguments.split(QLatin1Char(' ')))
        if (arg.startsWith(QLatin1String("latency_msec=")))
            return arg.mid(13).toInt();
    return -1;
}

// Looks at the start of each word, so "source=..." and "sink_dont_move=true" are passed over:
// neither begins with "sink=". The words are split at spaces, so this suits sinks with plain
// names, like those of the tests that use it.
QString loopbackSink(const PulseFixture::Module &m)
{
    for (const QString &arg : m.arguments.split(QLatin1Char(' ')))
        if (arg.startsWith(QLatin1String("sink=")))
            return arg.mid(5);
    return {};
}

// Builds the dictionary for createAggregateDevice by hand. OutputDevices::createMultiOutput takes
// no name, whereas here a test chooses the name, the uid and the members freely. Nothing is
// checked on the way, so odd text reaches the layer exactly as given.
QVariantMap aggregateDescription(const QString &uid, const QString &name, const QStringList &members)
{
    QVariantList subs;
    for (const QString &m : members)
        subs << QVariantMap{{QStringLiteral("uid"), m}, {QStringLiteral("drift"), 1}};
    return {{QStringLiteral("uid"), uid},
            {QStringLiteral("name"), name},
            {QStringLiteral("subdevices"), subs},
            {QStringLiteral("stacked"), 1},
            {QStringLiteral("private"), 0}};
}

} // namespace

TEST_P(PulseAudioHardwareOn, EnumeratesSinksShapedLikeDevices)
{
    // HDMI, DisplayPort and AirPlay sinks are told by a property and not by a bus: the profile
    // name, the alsa.id and the raop.ip. "scratch" is made with the same two arguments but has
    // none of these, and must come out as virtual.
    PulseFixture::Device hdmi = nullDevice("hdmi_out", "Fernseher");
    hdmi.properties.insert(QStringLiteral("device.profile.name"), QStringLiteral("hdmi-stereo"));
    PulseFixture::Device dp = nullDevice("dp_out", "Monitor");
    dp.properties.insert(QStringLiteral("alsa.id"), QStringLiteral("DP2"));
    PulseFixture::Device receiver = nullDevice("raop_out", "Empfänger");
    receiver.properties.insert(QStringLiteral("raop.ip"), QStringLiteral("127.0.0.2"));
    PulseFixture pulse =
        fixture({nullDevice("bt", "BT Speaker", "bluetooth", "speaker"), receiver,
                 nullDevice("dock", "Dock", "thunderbolt"), nullDevice("usb_dac", "USB DAC", "usb", "headphone"),
                 nullDevice("internal", "eingebaute Lautsprecher", "pci", "internal"), hdmi, dp,
                 nullDevice("scratch", "Null Output")},
                {QStringLiteral("load-module module-null-source source_name=mic description=Mikrofon"),
                 QStringLiteral("load-module module-combine-sink sink_name=combo slaves=bt,usb_dac "
                                "sink_properties=device.description=Kombi")});
    // Two extras besides the devices: a source, which must not turn up among the outputs, and a
    // combine sink, which must count as an aggregate although its slaves are a Bluetooth and a USB
    // sink.
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    // There is no waiting here: with this constructor the connection and the first listing are
    // expected to be complete on return, and the tests below read devices right after it on that
    // footing.
    ASSERT_TRUE(hw.isConnected());

    const auto devices = OutputDevices::outputDevices(hw);
    struct Expected {
        const char *uid;
        const char *name;
        Transport transport;
    };
    // The rows follow the display name, not the order in which the fixture made the sinks, so the
    // loop also pins the sorting. It ignores case: "eingebaute Lautsprecher" stands between "Dock"
    // and "Empfänger", where a plain comparison of character codes would put the lower-case name
    // last.
    const Expected expected[] = {
        {"bt", "BT Speaker", Transport::bluetooth},
        {"dock", "Dock", Transport::thunderbolt},
        {"internal", "eingebaute Lautsprecher", Transport::builtIn},
        {"raop_out", "Empfänger", Transport::airPlay},
        {"hdmi_out", "Fernseher", Transport::hdmi},
        {"combo", "Kombi", Transport::aggregate},
        {"dp_out", "Monitor", Transport::displayPort},
        {"scratch", "Null Output", Transport::virtual_},
        {"usb_dac", "USB DAC", Transport::usb},
    };
    // This has to be an ASSERT, since the loop indexes both lists by the same counter and would
    // run past the end of a shorter device list.
    ASSERT_EQ(devices.size(), qsizetype(std::size(expected)));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].uid);
        EXPECT_EQ(devices[qsizetype(i)].uid.toStdString(), expected[i].uid);
        EXPECT_EQ(devices[qsizetype(i)].name.toStdString(), expected[i].name);
        EXPECT_EQ(devices[qsizetype(i)].transport, expected[i].transport);
    }

    // Every sink and source has its own ID, none of them 0 or the system object's 1.
    const auto ids = OutputDevices::allDeviceIDs(hw);
    // The set drops repeated IDs, so equal sizes mean that no ID was handed out twice.
    const std::set<AudioObjectID> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    EXPECT_FALSE(distinct.count(0) || distinct.count(1));
    EXPECT_GT(ids.size(), std::size_t(devices.size())); // the sources are there, only not as outputs

    // A rate the sink runs at is reported and accepted; another one is refused.
    const AudioObjectID bt = byUID(devices, QStringLiteral("bt"))->id;
    EXPECT_EQ(OutputDevices::availableSampleRates(hw, bt), std::vector<double>{48000});
    const PropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    const double same = 48000, other = 44100;
    // The calls return a status in which 0 is success. Refusals are checked as anything but 0, so
    // the particular error code stays free to change.
    EXPECT_EQ(hw.setPropertyData(bt, rate, sizeof same, &same), 0);
    EXPECT_NE(hw.setPropertyData(bt, rate, sizeof other, &other), 0);
}

// Goes both ways: what the layer writes must be on the server when the call returns, while what
// pactl changes has to travel to the layer first and is therefore polled for.
TEST_P(PulseAudioHardwareOn, VolumeAndMuteReachTheServer)
{
    PulseFixture pulse = fixture({nullDevice("spk", "Speaker", "usb")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    const auto spk = byUID(OutputDevices::outputDevices(hw), QStringLiteral("spk"));
    ASSERT_TRUE(spk);

    ASSERT_TRUE(OutputDevices::setVolume(hw, 0.7f, spk->id));
    // The slashes and spaces belong to the percent column of pactl's volume text; with them, a 70
    // inside some other number does not pass for the volume.
    EXPECT_TRUE(pulse.sinkField(QStringLiteral("spk"), QStringLiteral("Volume")).contains(QStringLiteral("/  70% /")))
        << pulse.sinkField(QStringLiteral("spk"), QStringLiteral("Volume")).toStdString();
    EXPECT_NEAR(OutputDevices::volume(hw, spk->id).value_or(-1), 0.7f, 0.001f);

    // The channels one by one; the overall volume is the louder one.
    const float left = 0.3f, right = 0.5f;
    ASSERT_EQ(hw.setPropertyData(spk->id, volumeAt(1), sizeof left, &left), 0);
    ASSERT_EQ(hw.setPropertyData(spk->id, volumeAt(2), sizeof right, &right), 0);
    const QString volume = pulse.sinkField(QStringLiteral("spk"), QStringLiteral("Volume"));
    // The scalar maps linearly onto the server's scale, where 65536 is 100 %: 0.3 * 65536 =
    // 19660.8, rounded to 19661, and 0.5 * 65536 = 32768. Cutting off the fraction instead of
    // rounding would give 19660 and fail here.
    EXPECT_TRUE(volume.contains(QStringLiteral("front-left: 19661 /  30%"))) << volume.toStdString();
    EXPECT_TRUE(volume.contains(QStringLiteral("front-right: 32768 /  50%"))) << volume.toStdString();
    EXPECT_NEAR(OutputDevices::volume(hw, spk->id).value_or(-1), 0.5f, 0.001f);

    // Above 100 % reads as full volume.
    pulse.pactl({QStringLiteral("set-sink-volume"), QStringLiteral("spk"), QStringLiteral("150%")});
    // An exact comparison is right here, as the limited value is 1.0 itself and not the result of
    // a division. An empty optional compares unequal to 1.0f, so a failed read just keeps the poll
    // going.
    EXPECT_TRUE(waitFor([&] { return OutputDevices::volume(hw, spk->id) == 1.0f; }));

    // Mute set elsewhere shows in the layer; clearing it reaches the server.
    const PropertyAddress mute{kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0};
    pulse.pactl({QStringLiteral("set-sink-mute"), QStringLiteral("spk"), QStringLiteral("1")});
    std::uint32_t muted = 0;
    EXPECT_TRUE(waitFor([&] {
        // Set afresh in each round, because getPropertyData uses it both ways: the room in the
        // buffer goes in, the bytes written come out.
        std::uint32_t size = sizeof muted;
        return hw.getPropertyData(spk->id, mute, &size, &muted) == 0 && muted == 1;
    }));
    const std::uint32_t unmute = 0;
    ASSERT_EQ(hw.setPropertyData(spk->id, mute, sizeof unmute, &unmute), 0);
    EXPECT_EQ(pulse.sinkField(QStringLiteral("spk"), QStringLiteral("Mute")), QStringLiteral("no"));
}

// Reads bracketed together share one hold of the loop's lock. A write or a creation inside the
// bracket must not wait under that hold (the loop thread could never answer), its effect must
// show in the reads after it, and the loop thread must be free again once the bracket ends.
TEST_P(PulseAudioHardwareOn, WritesAndCreationsInsideABracketOfReadsReachTheServer)
{
    PulseFixture pulse = fixture({nullDevice("a", "A"), nullDevice("b", "B")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    // Two levels on purpose: the outer optional tells whether the callback ran at all, the inner
    // one whether it was given an ID. Hence the check for both before **created is read.
    std::optional<std::optional<AudioObjectID>> created;
    {
        const ReadBatch outer(hw);
        const auto devices = OutputDevices::outputDevices(hw); // a bracket of its own inside
        ASSERT_EQ(devices.size(), 2);
        const auto a = byUID(devices, QStringLiteral("a"));
        ASSERT_TRUE(a);
        ASSERT_TRUE(OutputDevices::setVolume(hw, 0.4f, a->id));
        EXPECT_NEAR(OutputDevices::volume(hw, a->id).value_or(-1), 0.4f, 0.001f);

        const double rate = OutputDevices::commonSampleRate(hw, {devices[0].id, devices[1].id});
        OutputDevices::beginMultiOutput(hw, devices, devices.front(), {}, rate,
                                        [&](std::optional<AudioObjectID> id) { created = id; });
        // Completes the creation begun above while the bracket is still open. The callback must
        // have run by the time this returns, because the next line reads its result without
        // polling.
        hw.finishBegun();
        ASSERT_TRUE(created && *created);
        const std::vector<AudioObjectID> ids = OutputDevices::allDeviceIDs(hw);
        EXPECT_NE(std::find(ids.begin(), ids.end(), **created), ids.end());
    }
    EXPECT_TRUE(pulse.sinkField(QStringLiteral("a"), QStringLiteral("Volume")).contains(QStringLiteral("/  40% /")));
    // This change comes from outside, so the layer learns of it only if its loop thread can run. A
    // lock still held after the bracket would show as a timeout in the wait below.
    pulse.pactl({QStringLiteral("set-sink-volume"), QStringLiteral("b"), QStringLiteral("20%")});
    const auto b = byUID(OutputDevices::outputDevices(hw), QStringLiteral("b"));
    ASSERT_TRUE(b);
    EXPECT_TRUE(waitFor([&] { return std::abs(OutputDevices::volume(hw, b->id).value_or(-1) - 0.2f) < 0.001f; }));
    EXPECT_EQ(hw.destroyAggregateDevice(**created), 0);
}

TEST_P(PulseAudioHardwareOn, DefaultOutputWritesAndFollowsTheServer)
{
    PulseFixture pulse = fixture({nullDevice("a", "A"), nullDevice("b", "B")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    int fired = 0;
    // The block only counts. Its calls are not expected by the time a write returns, which is why
    // fired is waited for below and not compared right after setPropertyData.
    hw.addPropertyListenerBlock(kAudioObjectSystemObject, defaultAddress,
                                [&](std::uint32_t, const PropertyAddress *) { ++fired; });
    const auto devices = OutputDevices::outputDevices(hw);
    const AudioObjectID b = byUID(devices, QStringLiteral("b"))->id;
    const AudioObjectID a = byUID(devices, QStringLiteral("a"))->id;

    ASSERT_EQ(hw.setPropertyData(kAudioObjectSystemObject, defaultAddress, sizeof b, &b), 0);
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("b"));
    AudioObjectID current = 0;
    std::uint32_t size = sizeof current;
    ASSERT_EQ(hw.getPropertyData(kAudioObjectSystemObject, defaultAddress, &size, &current), 0);
    EXPECT_EQ(current, b);
    EXPECT_TRUE(waitFor([&] { return fired > 0; }));
    // Cleared so that the wait at the end needs news of the change made by pactl; the count left
    // by the layer's own write would satisfy it at once.
    fired = 0;

    pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("a")});
    // current still holds b from the read above, so the poll ends only when a later read really
    // delivers a.
    EXPECT_TRUE(waitFor([&] {
        std::uint32_t s = sizeof current;
        return hw.getPropertyData(kAudioObjectSystemObject, defaultAddress, &s, &current) == 0 && current == a;
    }));
    EXPECT_TRUE(waitFor([&] { return fired > 0; }));

    // A source is no output.
    AudioObjectID monitor = 0;
    // A null sink brings a monitor source with it, so an ID that is neither a nor b belongs to a
    // source here. Which one is found does not matter; the check after the loop makes sure there
    // was one.
    for (AudioObjectID id : OutputDevices::allDeviceIDs(hw))
        if (id != a && id != b)
            monitor = id;
    ASSERT_NE(monitor, 0u);
    EXPECT_NE(hw.setPropertyData(kAudioObjectSystemObject, defaultAddress, sizeof monitor, &monitor), 0);
}

// The multi-output consists of server modules: a null sink that takes the sound, and one loopback
// per member that carries it from the null sink's monitor to the member. The delays that align the
// members sit in the latency_msec of those loopbacks.
TEST_P(PulseAudioHardwareOn, AggregateLoadsNullSinkAndCompensatedLoopbacks)
{
    PulseFixture pulse =
        fixture({nullDevice("wired", "Wired", "usb"), nullDevice("bt", "BT", "bluetooth"), nullDevice("hdmi", "HDMI")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    // The baseline for the end of the test: creation adds modules, and destruction has to bring
    // the count back to exactly this.
    const int modulesBefore = int(pulse.modules().size());
    int listened = 0;
    hw.addPropertyListenerBlock(kAudioObjectSystemObject, devicesAddress,
                                [&](std::uint32_t, const PropertyAddress *) { ++listened; });

    const auto devices = OutputDevices::outputDevices(hw);
    const auto wired = *byUID(devices, QStringLiteral("wired"));
    const auto bt = *byUID(devices, QStringLiteral("bt"));
    const auto hdmi = *byUID(devices, QStringLiteral("hdmi"));
    // Bluetooth sounds 180 ms late, HDMI 20 ms: the others are held back against it.
    const auto id =
        OutputDevices::createMultiOutput(hw, {wired, bt, hdmi}, wired, {{bt.uid, 8640.0}, {hdmi.uid, 960.0}});
    ASSERT_TRUE(id);

    // Visible to the layer at once, and hidden from the device list.
    const auto ids = OutputDevices::allDeviceIDs(hw);
    EXPECT_NE(std::find(ids.begin(), ids.end(), *id), ids.end());
    EXPECT_EQ(OutputDevices::readString(hw, *id, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0}),
              OutputDevices::aggregateUID);
    // allDeviceIDs includes the aggregate while outputDevices filters it out, so the number of
    // outputs stays at three and the multi-output is not offered as a member of itself.
    EXPECT_FALSE(byUID(OutputDevices::outputDevices(hw), OutputDevices::aggregateUID));
    EXPECT_EQ(OutputDevices::outputDevices(hw).size(), 3);
    EXPECT_TRUE(waitFor([&] { return listened > 0; }));

    EXPECT_EQ(pulse.sinkField(OutputDevices::aggregateUID, QStringLiteral("Description")),
              QStringLiteral("Orvalune Multi-Output"));
    EXPECT_TRUE(pulse.sinkField(OutputDevices::aggregateUID, QStringLiteral("Sample Specification"))
                    .contains(QStringLiteral("48000Hz")));
    const auto loopbacks = modulesNamed(pulse, QStringLiteral("module-loopback"));
    // One loopback for each member. The master gets one too, since it plays from the same null
    // sink as the others.
    ASSERT_EQ(loopbacks.size(), 3);
    std::map<QString, int> latency;
    for (const auto &m : loopbacks) {
        EXPECT_TRUE(m.arguments.contains(QStringLiteral("source=%1.monitor").arg(OutputDevices::aggregateUID)));
        // Without both flags the server may move a loopback's stream to another source or sink,
        // for instance when a device disappears, and that member's sound would then come out
        // somewhere else.
        EXPECT_TRUE(m.arguments.contains(QStringLiteral("source_dont_move=true sink_dont_move=true")));
        latency[loopbackSink(m)] = loopbackLatency(m);
    }
    // The extra latencies went in as frames at 48000 Hz: 8640 / 48000 = 180 ms and 960 / 48000 =
    // 20 ms. The latest member, bt, gets the bare base; wired waits 180 - 0 = 180 ms longer and
    // hdmi 180 - 20 = 160 ms. Just the differences and a lower bound of 30 ms for the base are
    // checked, so the base may be larger.
    EXPECT_EQ(latency[QStringLiteral("wired")] - latency[QStringLiteral("bt")], 180);
    EXPECT_EQ(latency[QStringLiteral("hdmi")] - latency[QStringLiteral("bt")], 160);
    EXPECT_GE(latency[QStringLiteral("bt")], 30);

    // Destroying right after creation finds it, and leaves the server as it was.
    OutputDevices::destroyExistingMultiOutput(hw);
    // An equal count shows that the null sink and all three loopbacks are gone. A loopback left
    // behind would raise it even though the aggregate's sink no longer exists.
    EXPECT_EQ(int(pulse.modules().size()), modulesBefore);
    EXPECT_TRUE(pulse.sinkField(OutputDevices::aggregateUID, QStringLiteral("Description")).isEmpty());
    const auto after = OutputDevices::allDeviceIDs(hw);
    EXPECT_EQ(std::find(after.begin(), after.end(), *id), after.end());
}

TEST_P(PulseAudioHardwareOn, MembersAtDifferentRatesPlayAtTheMastersRate)
{
    // Each sink runs at a single rate of its own, 48000 and 44100, so there is no rate that both
    // could share.
    PulseFixture pulse = fixture({nullDevice("desk", "Desk", "usb", "", 48000), nullDevice("tv", "TV", "", "", 44100)});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    const auto devices = OutputDevices::outputDevices(hw);
    const auto desk = *byUID(devices, QStringLiteral("desk"));
    const auto tv = *byUID(devices, QStringLiteral("tv"));
    // The members share no rate: the layer counts extra latency at its 44100, and the
    // multi-output runs at the master's rate, not at that fallback.
    ASSERT_EQ(OutputDevices::commonSampleRate(hw, {desk.id, tv.id}), 44100);
    const auto id = OutputDevices::createMultiOutput(hw, {desk, tv}, desk, {{tv.uid, 4410.0}});
    ASSERT_TRUE(id);
    EXPECT_TRUE(pulse.sinkField(OutputDevices::aggregateUID, QStringLiteral("Sample Specification"))
                    .contains(QStringLiteral("48000Hz")));
    std::map<QString, int> latency;
    for (const auto &m : modulesNamed(pulse, QStringLiteral("module-loopback")))
        latency[loopbackSink(m)] = loopbackLatency(m);
    // The 4410 frames count at the layer's 44100: 4410 / 44100 = 100 ms. Converted at the
    // multi-output's own 48000 they would come to about 92 ms, so this difference shows which of
    // the two rates was used.
    EXPECT_EQ(latency[QStringLiteral("desk")] - latency[QStringLiteral("tv")], 100);
    EXPECT_EQ(hw.destroyAggregateDevice(*id), 0);
}

TEST_P(PulseAudioHardwareOn, MembersWithNamesNoArgumentCarriesPlayAllTheSame)
{
    // PipeWire keeps such node names; PulseAudio makes tokens of them. Either way every
    // member gets exactly one loopback into itself.
    PulseFixture pulse = fixture({nullDevice("desk", "Desk")},
                                 {QStringLiteral("load-module module-null-sink sink_name=\"Bob's Speaker\""),
                                  QStringLiteral("load-module module-null-sink sink_name=null"),
                                  QStringLiteral("load-module module-null-sink sink_name=53")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    const auto devices = OutputDevices::outputDevices(hw);
    // The desk and the three extra sinks: a name with a space and an apostrophe, the word null,
    // and a name made of digits, which the server can also read as a sink index.
    ASSERT_EQ(devices.size(), 4);
    const auto id = OutputDevices::createMultiOutput(hw, devices, devices.front(), {});
    ASSERT_TRUE(id);

    // pactl's short lists are separated by tabs. A sink's line starts with its index and name, a
    // stream's second column holds the index of the sink it plays into; this map leads from that
    // index back to the name.
    std::map<QString, QString> nameByIndex;
    for (const QString &line : pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        nameByIndex[line.section(QLatin1Char('\t'), 0, 0)] = line.section(QLatin1Char('\t'), 1, 1);
    // Each loopback's stream, by the sink it plays into; PipeWire drops one it cannot place
    // a moment after loading it.
    auto playedInto = [&] {
        // A multiset, because two loopbacks into one sink must show up as a surplus entry; a plain
        // set would hide them. A stream whose sink index is not in the map adds an empty name,
        // which spoils the comparison as well.
        std::multiset<QString> sinks;
        for (const QString &line :
             pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")})
                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            sinks.insert(nameByIndex[line.section(QLatin1Char('\t'), 1, 1)]);
        return sinks;
    };
    std::multiset<QString> expected;
    for (const auto &d : devices)
        expected.insert(d.uid);
    // The condition never holds, so this simply lets 700 ms pass. Checked right after the
    // creation, a stream about to be dropped would still be counted.
    waitFor([] { return false; }, 700);
    EXPECT_EQ(playedInto(), expected);

    // The aggregate names the members that play in it.
    const PropertyAddress members{kAudioAggregateDevicePropertyActiveSubDeviceList, kAudioObjectPropertyScopeGlobal, 0};
    // There is room for eight IDs where four are expected. size goes in as the bytes available and
    // comes back as the bytes written, so the resize below cuts the unused zeros, which would
    // otherwise put an ID 0 into the set.
    std::vector<AudioObjectID> playing(8);
    std::uint32_t size = std::uint32_t(playing.size() * sizeof(AudioObjectID));
    ASSERT_EQ(hw.getPropertyData(*id, members, &size, playing.data()), 0);
    playing.resize(size / sizeof(AudioObjectID));
    std::set<AudioObjectID> wanted;
    for (const auto &d : devices)
        wanted.insert(d.id);
    // Compared as sets, since the order in which the members are named is left open.
    EXPECT_EQ(std::set<AudioObjectID>(playing.begin(), playing.end()), wanted);
    EXPECT_EQ(hw.destroyAggregateDevice(*id), 0);
}

TEST_P(PulseAudioHardwareOn, LeftOverAggregateFromACrashIsRemoved)
{
    const QString uid = OutputDevices::aggregateUID;
    PulseFixture pulse =
        fixture({nullDevice("a", "A"), nullDevice("b", "B")},
                {QStringLiteral("load-module module-null-sink sink_name=%1 norewinds=1").arg(uid),
                 QStringLiteral("load-module module-loopback source=%1.monitor sink=a latency_msec=40").arg(uid),
                 QStringLiteral("load-module module-loopback source=%1.monitor sink=b latency_msec=60").arg(uid),
                 // Someone else's loopback stays.
                 QStringLiteral("load-module module-loopback source=a.monitor sink=b latency_msec=50")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());

    // This layer did not load the leftovers; the server's start commands did. It therefore has no
    // record of them from creating them and must recognise them on the server by the aggregate's
    // uid, as sink name and as loopback source.
    OutputDevices::destroyExistingMultiOutput(hw);
    const auto loopbacks = modulesNamed(pulse, QStringLiteral("module-loopback"));
    ASSERT_EQ(loopbacks.size(), 1);
    EXPECT_TRUE(loopbacks[0].arguments.startsWith(QStringLiteral("source=a.monitor")));
    // The sinks a and b are null sinks themselves. With the leftover there were three of these
    // modules, and just these two may remain.
    EXPECT_EQ(modulesNamed(pulse, QStringLiteral("module-null-sink")).size(), 2);

    // Other sinks are not the layer's to destroy.
    const auto a = byUID(OutputDevices::outputDevices(hw), QStringLiteral("a"));
    ASSERT_TRUE(a);
    // The refusal alone is not enough: the count after it shows that the sink's module was not
    // unloaded before the error came back.
    EXPECT_NE(hw.destroyAggregateDevice(a->id), 0);
    EXPECT_EQ(modulesNamed(pulse, QStringLiteral("module-null-sink")).size(), 2);
}

TEST_P(PulseAudioHardwareOn, OddTextNeverBecomesAnArgument)
{
    PulseFixture pulse = fixture({nullDevice("a", "A")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    const QString uid = OutputDevices::aggregateUID;

    // Descriptions go in whole; the three quoting characters become look-alikes.
    struct Case {
        // The name given for the aggregate, and the description the server must show for it.
        QString name;
        QString shown;
    };
    // The first three names contain text that looks like a further module argument: a bare rate=,
    // a double quote followed by device.bus, an apostrophe followed by sink_name. The double quote
    // comes out as U+201D, the apostrophe as U+2019 and the backslash as U+FF3C. The last name
    // shows that umlauts, brackets, an ampersand and an emoji pass through unchanged.
    const Case names[] = {
        {QStringLiteral("Foo rate=8000"), QStringLiteral("Foo rate=8000")},
        {QStringLiteral("x\" device.bus=\"usb"), QStringLiteral("x\u201D device.bus=\u201Dusb")},
        {QStringLiteral("it's a \\ test' sink_name=evil"),
         QStringLiteral("it\u2019s a \uFF3C test\u2019 sink_name=evil")},
        {QStringLiteral("Küche & Bad (links) 🎵"), QStringLiteral("Küche & Bad (links) 🎵")},
    };
    for (const Case &c : names) {
        SCOPED_TRACE(c.name.toStdString());
        AudioObjectID id = 0;
        ASSERT_EQ(hw.createAggregateDevice(aggregateDescription(uid, c.name, {QStringLiteral("a")}), &id), 0);
        EXPECT_EQ(pulse.sinkField(uid, QStringLiteral("Description")), c.shown);
        // From here on the traces that a name taken for arguments would leave: a device.bus
        // property, a rate of 8000 in place of 48000, and a sink called evil.
        EXPECT_TRUE(pulse.sinkField(uid, QStringLiteral("device.bus")).isEmpty());
        EXPECT_TRUE(pulse.sinkField(uid, QStringLiteral("Sample Specification")).contains(QStringLiteral("48000Hz")));
        EXPECT_TRUE(pulse.sinkField(QStringLiteral("evil"), QStringLiteral("Description")).isEmpty());
        // Each round creates its aggregate under the same uid, so the previous one has to be gone
        // before the next name is tried.
        EXPECT_EQ(hw.destroyAggregateDevice(id), 0);
    }

    // Sink names outside the plain token set are refused before anything is loaded.
    const int modulesBefore = int(pulse.modules().size());
    const QString badNames[] = {QStringLiteral("x\" device.bus=\"usb"), QStringLiteral("Foo rate=8000"),
                                QStringLiteral("a;b"), QStringLiteral("a\n"), QStringLiteral("")};
    for (const QString &bad : badNames) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(pulse::isPlainSinkName(bad));
        AudioObjectID id = 0;
        // A bad name is tried in both places where it would end up in module arguments: first as
        // the uid of the aggregate, then as a member of an aggregate whose own uid is fine.
        EXPECT_NE(hw.createAggregateDevice(aggregateDescription(bad, QStringLiteral("X"), {QStringLiteral("a")}), &id),
                  0);
        EXPECT_NE(hw.createAggregateDevice(aggregateDescription(uid, QStringLiteral("X"), {bad}), &id), 0);
        // A refused creation hands out no ID; a caller that tests only the ID sees the failure
        // too.
        EXPECT_EQ(id, 0u);
    }
    // A member that is not there fails the whole creation.
    AudioObjectID id = 0;
    // Member a exists and gone does not. The module count below covers this call as well: neither
    // a null sink nor a loopback to a may stay loaded when a later member fails.
    EXPECT_NE(hw.createAggregateDevice(
                  aggregateDescription(uid, QStringLiteral("X"), {QStringLiteral("a"), QStringLiteral("gone")}), &id),
              0);
    EXPECT_EQ(int(pulse.modules().size()), modulesBefore);
}

TEST_P(PulseAudioHardwareOn, ServerGoingAwayEmptiesTheListAndComesBack)
{
    PulseFixture pulse = fixture({nullDevice("a", "A"), nullDevice("b", "B")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    int fired = 0;
    bool offMainThread = false;
    hw.addPropertyListenerBlock(kAudioObjectSystemObject, devicesAddress, [&](std::uint32_t, const PropertyAddress *) {
        ++fired;
        // Collects with |=, so a single call on another thread stays on record until the check at
        // the very end, through the stop and the restart.
        offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
    });
    const auto devices = OutputDevices::outputDevices(hw);
    ASSERT_EQ(devices.size(), 2);
    ASSERT_TRUE(OutputDevices::createMultiOutput(hw, devices, devices[0], {}));
    // Delivers what the creation has queued before the counter is cleared. A notification still
    // pending would otherwise pass for the news that the server has gone.
    QCoreApplication::processEvents();
    fired = 0;

    pulse.kill();
    ASSERT_TRUE(waitFor([&] { return fired > 0; }));
    EXPECT_TRUE(OutputDevices::outputDevices(hw).isEmpty());
    // While away every call fails at once rather than waiting.
    QElapsedTimer clock;
    // One clock spans the three calls below, so together they must stay under 500 ms. They use
    // devices and IDs read before the server went away, as a caller that has not caught up yet
    // would.
    clock.start();
    EXPECT_FALSE(OutputDevices::setVolume(hw, 0.5f, devices[0].id));
    EXPECT_FALSE(OutputDevices::createMultiOutput(hw, devices, devices[0], {}));
    AudioObjectID current = 0;
    std::uint32_t size = sizeof current;
    EXPECT_NE(hw.getPropertyData(kAudioObjectSystemObject, defaultAddress, &size, &current), 0);
    EXPECT_LT(clock.elapsed(), 500);

    fired = 0;
    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    // Nothing asks the layer to connect again; it has to find the restarted server by itself,
    // hence the longer limit of five seconds.
    ASSERT_TRUE(waitFor([&] { return OutputDevices::outputDevices(hw).size() == 2; }, 5000));
    EXPECT_TRUE(waitFor([&] { return fired > 0; }));
    // The aggregate went with the old server, and the layer works again.
    EXPECT_TRUE(pulse.sinkField(OutputDevices::aggregateUID, QStringLiteral("Description")).isEmpty());
    const auto again = OutputDevices::outputDevices(hw);
    ASSERT_TRUE(OutputDevices::setVolume(hw, 0.5f, again[0].id));
    EXPECT_TRUE(pulse.sinkField(again[0].uid, QStringLiteral("Volume")).contains(QStringLiteral("50%")));
    EXPECT_FALSE(offMainThread);
}

TEST_P(PulseAudioHardwareOn, ReachabilityIsToldAndHeardAcrossAStopAndAStart)
{
    const PropertyAddress reachableAddress{kAudioHardwarePropertyServerIsReachable, kAudioObjectPropertyScopeGlobal, 0};
    auto reachable = [&](AudioHardware &hw) {
        // Starts at 2, which is neither of the two answers, so a call that reports success without
        // writing a value does not go unnoticed.
        std::uint32_t value = 2;
        std::uint32_t size = sizeof value;
        EXPECT_EQ(hw.getPropertyData(kAudioObjectSystemObject, reachableAddress, &size, &value), 0);
        EXPECT_EQ(size, sizeof value);
        return value;
    };

    // Nothing listens at the address: not reachable from the start.
    PulseAudioHardware nowhere(OutputDevices::aggregateUID,
                               QStringLiteral("unix:") + QDir::temp().filePath(QStringLiteral("orvalune-no-server")));
    EXPECT_EQ(reachable(nowhere), 0u);

    PulseFixture pulse = fixture({nullDevice("a", "A")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    int heard = 0;
    hw.addPropertyListenerBlock(kAudioObjectSystemObject, reachableAddress,
                                [&](std::uint32_t, const PropertyAddress *) { ++heard; });
    DirectTermination termination;
    // The controller follows the same server alongside the listener above. Its state is waited for
    // separately below, so the test does not depend on which of the two is told first.
    MultiOutputController controller(hw, termination);
    EXPECT_EQ(reachable(hw), 1u);
    EXPECT_TRUE(controller.serverReachable());

    pulse.kill();
    // The counter is never cleared in this test: 1 stands for the stop, 2 for the start. Waiting
    // for the exact number fails if a single change is announced several times before the poll
    // looks.
    ASSERT_TRUE(waitFor([&] { return heard == 1; }));
    EXPECT_EQ(reachable(hw), 0u);
    ASSERT_TRUE(waitFor([&] { return !controller.serverReachable(); }));
    EXPECT_TRUE(controller.devices().isEmpty());

    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    ASSERT_TRUE(waitFor([&] { return heard == 2; }, 8000));
    EXPECT_EQ(reachable(hw), 1u);
    ASSERT_TRUE(waitFor([&] { return controller.serverReachable() && controller.devices().size() == 1; }));
    EXPECT_EQ(controller.devices()[0].uid, QStringLiteral("a"));
    EXPECT_EQ(heard, 2) << "once per change, not once per retry";
}

// A listener told of the devices mid-listing would read a part of them, and wait on the loop
// while the rest is taken in: it hears of a first listing, at the start and after a restart,
// only once it is whole.
TEST_P(PulseAudioHardwareOn, ListenersHearOfAFirstListingOnlyOnceItIsWhole)
{
    // A listener told halfway would read some number between 0 and 150, so the sizes collected
    // below tell a partial listing from a whole one.
    constexpr int count = 150;
    QList<PulseFixture::Device> devices;
    for (int i = 0; i < count; ++i) {
        PulseFixture::Device d;
        d.name = QStringLiteral("out%1").arg(i);
        d.description = QStringLiteral("Ausgang %1").arg(i);
        d.bus = QStringLiteral("usb");
        devices << d;
    }
    PulseFixture pulse = fixture(devices);
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();

    // With inBackground the listener can be registered while the first listing is still to come.
    // The constructor the other tests use is expected to have it done on return, and there would
    // be no first notification to observe.
    PulseAudioHardware hw(OutputDevices::aggregateUID, PulseAudioHardware::FirstListing::inBackground, pulse.server());
    QList<qsizetype> heard; // the outputs a listener reads each time it is told
    hw.addPropertyListenerBlock(kAudioObjectSystemObject, devicesAddress, [&](std::uint32_t, const PropertyAddress *) {
        heard << OutputDevices::outputDevices(hw).size();
    });
    ASSERT_TRUE(waitFor([&] { return !heard.isEmpty(); }, 8000));
    // Gives a surplus notification 300 ms to arrive. The whole list is compared afterwards, so a
    // second entry fails even if it holds the right number.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(heard, QList<qsizetype>{count});

    pulse.kill();
    ASSERT_TRUE(waitFor([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard.back(), 0);
    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    ASSERT_TRUE(waitFor([&] { return heard.size() == 3; }, 8000));
    waitFor([] { return false; }, 300);
    // One entry for each change: all outputs at the start, none after the stop, all of them again
    // after the restart.
    EXPECT_EQ(heard, (QList<qsizetype>{count, 0, count}));
}

TEST_P(PulseAudioHardwareOn, IDsKeepNamingTheSameSinkAcrossAServerRestart)
{
    // A restarted server numbers its sinks afresh, here in another order. An ID that named
    // another sink afterwards would restore the wrong output at deactivation.
    PulseFixture pulse = fixture({nullDevice("desk", "Desk"), nullDevice("a", "A")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    const PropertyAddress uidAddress{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
    auto idsByUID = [&] {
        std::map<QString, AudioObjectID> out;
        // An ID whose uid can no longer be read is left out, so the map holds only devices that
        // the layer can name at that moment.
        for (AudioObjectID id : OutputDevices::allDeviceIDs(hw))
            if (const auto uid = OutputDevices::readString(hw, id, uidAddress))
                out[*uid] = id;
        return out;
    };
    const auto before = idsByUID();
    ASSERT_EQ(before.size(), 4u); // the sinks and their monitors

    pulse.kill();
    // The old listing must be empty before the restart. It has four entries, like the new one, so
    // the wait for four below could otherwise be met by devices of the old server.
    ASSERT_TRUE(waitFor([&] { return OutputDevices::allDeviceIDs(hw).empty(); }));
    // The new server has b first, desk second and no a. So desk has moved to another position, b
    // is new, and a is missing.
    ASSERT_TRUE(pulse.restart({nullDevice("b", "B"), nullDevice("desk", "Desk")})) << pulse.error().toStdString();
    ASSERT_TRUE(waitFor([&] { return idsByUID().size() == 4; }, 5000));

    const auto after = idsByUID();
    std::set<AudioObjectID> used;
    for (const auto &[uid, id] : before)
        used.insert(id);
    // desk and its monitor appear in both maps and must keep their IDs. b and its monitor are new
    // and may not take over an ID from the first run, not even those that a and its monitor have
    // left free.
    for (const auto &[uid, id] : after) {
        SCOPED_TRACE(uid.toStdString());
        if (before.count(uid))
            EXPECT_EQ(id, before.at(uid));
        else
            EXPECT_FALSE(used.count(id)); // never another sink's
    }
    // The ID of a vanished sink stays retired: it names nothing, where a reused one would lead a
    // caller to b.
    EXPECT_FALSE(OutputDevices::readString(hw, before.at(QStringLiteral("a")), uidAddress));
    const AudioObjectID desk = before.at(QStringLiteral("desk"));
    // Writes with the ID from before the restart. The server must end up with desk as its default,
    // which shows that the old ID leads to the sink in the new server's numbering.
    ASSERT_EQ(hw.setPropertyData(kAudioObjectSystemObject, defaultAddress, sizeof desk, &desk), 0);
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("desk"));
}

TEST_P(PulseAudioHardwareOn, StoppedServerFailsWithinTheBoundedWait)
{
    // A stopped daemon keeps its socket open but answers nothing.
    PulseFixture pulse = fixture({nullDevice("a", "A")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    const auto devices = OutputDevices::outputDevices(hw);
    ASSERT_EQ(devices.size(), 1);
    pulse.freeze();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(OutputDevices::setVolume(hw, 0.5f, devices[0].id));
    // Bounded, not a speed target: a hang would never come back.
    EXPECT_LT(clock.elapsed(), 2 * PulseAudioHardware::roundTripTimeout.count() + 1000);
    // Started again so that the creation has a bound of its own and does not share the time that
    // setVolume used up.
    clock.restart();
    EXPECT_FALSE(OutputDevices::createMultiOutput(hw, devices, devices[0], {}));
    EXPECT_LT(clock.elapsed(), 2 * PulseAudioHardware::roundTripTimeout.count() + 1000);
    pulse.thaw();
    // Once the server answers again, the layer has to recover unaided. Polling allows for a
    // connection that must first be built anew.
    EXPECT_TRUE(waitFor([&] { return hw.isConnected(); }, 8000));
}

TEST_P(PulseAudioHardwareOn, SilentSocketHangsNeitherConstructionNorCalls)
{
    PulseFixture pulse = fixture({nullDevice("a", "A")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    // This layer talks to the working server just to supply real device entries. The one on the
    // silent socket lists no devices, yet createMultiOutput needs some to be called with.
    PulseAudioHardware hw(OutputDevices::aggregateUID, pulse.server());
    const auto devices = OutputDevices::outputDevices(hw);
    ASSERT_EQ(devices.size(), 1);

    // A socket that accepts and stays silent: construction and calls return all the same.
    // The kernel completes connections to a listening socket that never accepts.
    const QString path = QDir(pulse.directory()).filePath(QStringLiteral("silent"));
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // address starts out zeroed and at most one byte less than the field is copied, so the path is
    // terminated in either case.
    std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    QElapsedTimer clock;
    clock.start();
    PulseAudioHardware mute(OutputDevices::aggregateUID, QStringLiteral("unix:") + path);
    EXPECT_FALSE(mute.isConnected());
    EXPECT_TRUE(OutputDevices::outputDevices(mute).isEmpty());
    EXPECT_FALSE(OutputDevices::createMultiOutput(mute, devices, devices[0], {}));
    // The clock has been running since before the construction, so connecting, listing and
    // creating share this one limit. It leaves room for about two full round-trip waits in all,
    // not for one in every call.
    EXPECT_LT(clock.elapsed(), 2 * PulseAudioHardware::roundTripTimeout.count() + 1000);
    ::close(silent);
}

// Runs each test above once per server. SoundServerName() turns the parameter into the ending of
// the test's name, so a failure shows which server it belongs to.
INSTANTIATE_TEST_SUITE_P(Servers, PulseAudioHardwareOn,
                         ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire), SoundServerName());
