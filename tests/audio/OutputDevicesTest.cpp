/*
 * Checks the device functions of OutputDevices against simulated hardware that can refuse chosen
 * operations and records the calls it gets. The tests go from transport codes and the device list
 * through sample rates and volume to building the combined multi-output device, which relies on
 * the earlier steps for its common rate and for finding an old aggregate. Each test sets up its
 * own hardware, so no state passes between them. Within a test the call record and the planned
 * failures add up, which is why they are cleared before a step that counts calls or needs a
 * different failure.
 */
#include "audio/OutputDevices.h"

#include "SimulatedHardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace hal;
using Op = SimulatedHardware::Op;

namespace {

// Keeps the order of the list, so comparing the result checks sorting as well as content.
QStringList names(const QList<AudioOutputDevice> &devices)
{
    QStringList out;
    for (const auto &d : devices)
        out << d.name;
    return out;
}

QStringList uids(const QList<AudioOutputDevice> &devices)
{
    QStringList out;
    for (const auto &d : devices)
        out << d.uid;
    return out;
}

} // namespace

TEST(Transport, CodesMapToKindsAndLabels)
{
    struct Case {
        const char *code;
        Transport kind;
        const char *label;
    };
    // Codes are compared byte by byte: the blank at the end of "usb " counts, so "usb_" is
    // unknown, and so is "BLUE" in capitals. Whatever is unknown falls into the "other" kind and
    // still has a label.
    const Case cases[] = {
        {"blue", Transport::bluetooth, "Bluetooth"},
        {"blea", Transport::bluetooth, "Bluetooth"},
        {"usb ", Transport::usb, "USB"},
        {"bltn", Transport::builtIn, "Eingebaut"},
        {"hdmi", Transport::hdmi, "HDMI"},
        {"dprt", Transport::displayPort, "DisplayPort"},
        {"airp", Transport::airPlay, "AirPlay"},
        {"thun", Transport::thunderbolt, "Thunderbolt"},
        {"grup", Transport::aggregate, "Aggregat"},
        {"virt", Transport::virtual_, "Virtuell"},
        {"netw", Transport::network, "Netzwerk"},
        {"usb_", Transport::other, "Kabel/Sonstige"},
        {"BLUE", Transport::other, "Kabel/Sonstige"},
    };
    for (const Case &c : cases) {
        // The first character goes into the highest byte. Casting to an unsigned byte first keeps
        // a character above 127 from spreading its sign bit over the other bytes.
        const FourCharCode code = (FourCharCode(std::uint8_t(c.code[0])) << 24)
            | (FourCharCode(std::uint8_t(c.code[1])) << 16) | (FourCharCode(std::uint8_t(c.code[2])) << 8)
            | FourCharCode(std::uint8_t(c.code[3]));
        EXPECT_EQ(transportFromCode(code), c.kind) << c.code;
        EXPECT_EQ(label(transportFromCode(code)), QString::fromUtf8(c.label)) << c.code;
    }
    EXPECT_EQ(transportFromCode(0), Transport::other);
    // The same packing in numbers: 'd' is 0x64, 'e' 0x65, 'v' 0x76 and '#' 0x23.
    EXPECT_EQ(fourCC("dev#"), 0x64657623u);
}

TEST(AudioOutputDevice, EqualityCoversEveryField)
{
    const AudioOutputDevice a{7, QStringLiteral("u"), QStringLiteral("Box"), Transport::usb};
    AudioOutputDevice b = a;
    EXPECT_EQ(a, b);
    // Equal devices must have equal hashes, or hashed containers would not find them.
    EXPECT_EQ(qHash(a), qHash(b));
    b.name = QStringLiteral("Box 2");
    EXPECT_NE(a, b);
    // Starts again from the original so that the transport is the only difference.
    b = a;
    b.transport = Transport::hdmi;
    EXPECT_NE(a, b);
}

TEST(OutputDevices, SortedByNameCaseInsensitiveAndStable)
{
    SimulatedHardware hw;
    hw.addOutput(10, QStringLiteral("a"), QStringLiteral("lautsprecher"));
    hw.addOutput(11, QStringLiteral("b"), QStringLiteral("Kopfhörer"));
    hw.addOutput(12, QStringLiteral("c"), QStringLiteral("Lautsprecher"));
    hw.addOutput(13, QStringLiteral("d"), QStringLiteral("Zimmer"));
    hw.addOutput(14, QStringLiteral("e"), QStringLiteral("Ärmel"));
    const auto devices = OutputDevices::outputDevices(hw);
    // "lautsprecher" and "Lautsprecher" are equal when case is ignored, so they keep the order of
    // the hardware, 10 before 12. "Ärmel" comes first because the comparison follows language
    // rules; by code point, Ä would come after Z.
    EXPECT_EQ(names(devices),
              (QStringList{QStringLiteral("Ärmel"), QStringLiteral("Kopfhörer"), QStringLiteral("lautsprecher"),
                           QStringLiteral("Lautsprecher"), QStringLiteral("Zimmer")}));
}

TEST(OutputDevices, DropsUnusableDevicesAndNamesTheNameless)
{
    SimulatedHardware hw;
    hw.addOutput(10, QStringLiteral("speaker"), QStringLiteral("Speaker"), fourCC("usb "));
    // No output streams means the device can only record, so it is left out.
    hw.addOutput(11, QStringLiteral("mic"), QStringLiteral("Mic")).outputStreams = 0;
    hw.addOutput(12, QStringLiteral("nouid"), QStringLiteral("No UID")).uid.reset();
    hw.addOutput(13, QStringLiteral("uidfails"), QStringLiteral("UID fails"));
    // A UID that cannot be read counts like a missing one: the device is dropped, since it could
    // not be recognised again.
    hw.fail({Op::Get, 13, kAudioDevicePropertyDeviceUID, {}, kAudioHardwareUnspecifiedError});
    hw.addOutput(14, QStringLiteral("nameless"), QStringLiteral("x")).name.reset();
    hw.addOutput(15, QStringLiteral("namefails"), QStringLiteral("y"));
    hw.fail({Op::Get, 15, kAudioObjectPropertyName, {}, kAudioHardwareUnspecifiedError});
    // The app's own aggregate must not be offered as an output. The next device has the same UID
    // in capitals and stays, which pins the comparison to exact case.
    hw.addOutput(16, OutputDevices::aggregateUID, QStringLiteral("Orvalune Multi-Output"), fourCC("grup"));
    hw.addOutput(17, OutputDevices::aggregateUID.toUpper(), QStringLiteral("Other Aggregate"), fourCC("grup"));
    hw.addOutput(18, QStringLiteral("streamsfail"), QStringLiteral("S"));
    // If the streams cannot be counted, the device is treated as having none.
    hw.fail({Op::GetSize, 18, kAudioDevicePropertyStreams, {}, kAudioHardwareUnspecifiedError});
    hw.addOutput(19, QStringLiteral("tranfails"), QStringLiteral("T"), fourCC("hdmi"));
    hw.fail({Op::Get, 19, kAudioDevicePropertyTransportType, {}, kAudioHardwareUnspecifiedError});

    const auto devices = OutputDevices::outputDevices(hw);
    // Five of the ten devices remain. The two without a readable name are sorted under their
    // substitute name, after "T", and keep their hardware order because the names are equal.
    EXPECT_EQ(uids(devices),
              (QStringList{OutputDevices::aggregateUID.toUpper(), QStringLiteral("speaker"),
                           QStringLiteral("tranfails"), QStringLiteral("nameless"), QStringLiteral("namefails")}));
    EXPECT_EQ(devices[0].transport, Transport::aggregate);
    EXPECT_EQ(devices[1],
              (AudioOutputDevice{10, QStringLiteral("speaker"), QStringLiteral("Speaker"), Transport::usb}));
    // A failed transport read costs only the kind, not the device: it was set up as HDMI and is
    // listed as "other".
    EXPECT_EQ(devices[2].transport, Transport::other);
    EXPECT_EQ(devices[3].name, QStringLiteral("Unbekannt"));
    EXPECT_EQ(devices[4].name, QStringLiteral("Unbekannt"));
}

TEST(AllDeviceIDs, FailuresAndAShrinkingList)
{
    SimulatedHardware hw;
    hw.addOutput(10, QStringLiteral("a"), QStringLiteral("A"));
    hw.addOutput(11, QStringLiteral("b"), QStringLiteral("B"));
    hw.addOutput(12, QStringLiteral("c"), QStringLiteral("C"));
    EXPECT_EQ(OutputDevices::allDeviceIDs(hw), (std::vector<AudioObjectID>{10, 11, 12}));

    // The hook takes a device away between asking for the size and reading the list. Room was made
    // for three IDs but only two arrive, so the last place keeps its 0.
    hw.afterDeviceListSizeQuery = [&] { hw.removeDevice(12); };
    EXPECT_EQ(OutputDevices::allDeviceIDs(hw), (std::vector<AudioObjectID>{10, 11, 0}));
    hw.addOutput(12, QStringLiteral("c"), QStringLiteral("C"));
    hw.afterDeviceListSizeQuery = [&] { hw.removeDevice(11); };
    // Here the list is 10, 12 and an unfilled 0; the 0 belongs to no device and drops out when its
    // properties are read.
    EXPECT_EQ(uids(OutputDevices::outputDevices(hw)), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));

    hw.fail({Op::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, {}, kAudioHardwareUnspecifiedError});
    EXPECT_TRUE(OutputDevices::allDeviceIDs(hw).empty());
    // Without this the failing read would remain and hide whether a failing size query is handled
    // by itself.
    hw.clearFailures();
    hw.fail({Op::GetSize, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, {}, kAudioHardwareUnspecifiedError});
    EXPECT_TRUE(OutputDevices::allDeviceIDs(hw).empty());

    SimulatedHardware empty;
    EXPECT_TRUE(OutputDevices::allDeviceIDs(empty).empty());
    EXPECT_TRUE(OutputDevices::outputDevices(empty).empty());
}

TEST(SampleRates, RangesBecomeRateSets)
{
    struct Case {
        std::vector<AudioValueRange> ranges;
        std::vector<double> rates;
    };
    // Single rates are sorted and repeated ones dropped. A true range gives its two ends plus the
    // usual rates between them, taken from a fixed list: 22050 to 50000 yields 32000, 44100 and
    // 48000 in the middle, while 8000 to 48000 does not yield 22050.
    const Case cases[] = {
        {{{48000, 48000}}, {48000}},
        {{{44100, 44100}, {48000, 48000}}, {44100, 48000}},
        {{{48000, 48000}, {44100, 44100}, {48000, 48000}}, {44100, 48000}},
        {{{8000, 48000}}, {8000, 32000, 44100, 48000}},
        {{{22050, 50000}}, {22050, 32000, 44100, 48000, 50000}},
        {{{44100, 192000}}, {44100, 48000, 88200, 96000, 176400, 192000}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        SimulatedHardware hw;
        hw.addOutput(10, QStringLiteral("a"), QStringLiteral("A")).rates = c.ranges;
        EXPECT_EQ(OutputDevices::availableSampleRates(hw, 10), c.rates);
    }
    SimulatedHardware hw;
    hw.addOutput(10, QStringLiteral("a"), QStringLiteral("A"));
    hw.fail({Op::Get, 10, kAudioDevicePropertyAvailableNominalSampleRates, {}, kAudioHardwareUnspecifiedError});
    // A failed read looks the same as a device that reports no rates.
    EXPECT_TRUE(OutputDevices::availableSampleRates(hw, 10).empty());
}

TEST(SampleRates, CommonRate)
{
    struct Case {
        std::vector<std::vector<AudioValueRange>> devices;
        double common;
    };
    // The highest rate that all devices share wins. A device that reports no rates has no say, and
    // 44100 is used when there is no device, no reported rate or no overlap. In the last row the
    // second device narrows the choice to 44100 through 96000, the third leaves 48000 and 96000,
    // and 96000 is taken.
    const Case cases[] = {
        {{}, 44100},
        {{{{44100, 44100}, {48000, 48000}}, {{48000, 48000}, {96000, 96000}}}, 48000},
        {{{{44100, 44100}}, {{48000, 48000}}}, 44100},
        {{{}, {{44100, 44100}, {48000, 48000}}}, 48000},
        {{{}, {}}, 44100},
        {{{{8000, 192000}}, {{44100, 96000}}, {{48000, 48000}, {96000, 96000}}}, 96000},
    };
    for (const Case &c : cases) {
        SimulatedHardware hw;
        std::vector<AudioObjectID> ids;
        AudioObjectID id = 10;
        for (const auto &ranges : c.devices) {
            hw.addOutput(id, QString::number(id), QString::number(id)).rates = ranges;
            ids.push_back(id++);
        }
        EXPECT_EQ(OutputDevices::commonSampleRate(hw, ids), c.common);
    }
}

TEST(Volume, ReadFallsBackToTheFirstChannelOnly)
{
    SimulatedHardware hw;
    // The keys are channel elements, 0 being the main control; each value holds the volume and
    // whether it can be set.
    hw.addOutput(10, QStringLiteral("main"), QStringLiteral("A")).volume = {{0, {0.6, true}}, {1, {0.3, true}}};
    hw.addOutput(11, QStringLiteral("channel"), QStringLiteral("B")).volume = {{1, {0.3, true}}, {2, {0.9, true}}};
    hw.addOutput(12, QStringLiteral("second"), QStringLiteral("C")).volume = {{2, {0.9, true}}};
    hw.addOutput(13, QStringLiteral("mainfails"), QStringLiteral("D")).volume = {{0, {0.6, true}}, {1, {0.25, true}}};
    // Only the main control fails here; the read must go on to channel 1 just as if element 0 did
    // not exist.
    hw.fail({Op::Get, 13, kAudioDevicePropertyVolumeScalar, 0, kAudioHardwareUnspecifiedError});

    EXPECT_EQ(OutputDevices::volume(hw, 10), 0.6f);
    EXPECT_EQ(OutputDevices::volume(hw, 11), 0.3f);
    // Channel 2 alone is not enough, because reading tries nothing beyond element 1.
    EXPECT_EQ(OutputDevices::volume(hw, 12), std::nullopt);
    EXPECT_EQ(OutputDevices::volume(hw, 13), 0.25f);
    EXPECT_EQ(OutputDevices::volume(hw, 99), std::nullopt);
}

TEST(Volume, WriteClampsAndFallsBackToChannels)
{
    struct Case {
        float in;
        float written;
    };
    // Values are limited to 0 through 1. The NaN row depends on how the comparisons in the limit
    // are written, since every ordering comparison with NaN is false; turning them round can
    // change its result.
    const Case cases[] = {{1.5f, 1.0f},
                          {-0.2f, 0.0f},
                          {0.42f, 0.42f},
                          {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                          {-std::numeric_limits<float>::infinity(), 0.0f}};
    for (const Case &c : cases) {
        SimulatedHardware hw;
        hw.addOutput(10, QStringLiteral("a"), QStringLiteral("A"));
        EXPECT_TRUE(OutputDevices::setVolume(hw, c.in, 10));
        const auto writes = hw.callsOf(Op::Set, kAudioDevicePropertyVolumeScalar);
        // One write only: when the main control takes the value, the channels are not touched.
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].value.toFloat(), c.written) << c.in;
    }

    SimulatedHardware hw;
    // The main control exists but is read-only, so the value goes to channels 1 and 2 instead.
    hw.addOutput(10, QStringLiteral("fixed"), QStringLiteral("A")).volume = {
        {0, {0.5, false}}, {1, {0.5, true}}, {2, {0.5, true}}};
    EXPECT_TRUE(OutputDevices::setVolume(hw, 0.8f, 10));
    auto writes = hw.callsOf(Op::Set, kAudioDevicePropertyVolumeScalar);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address.element, 1u);
    EXPECT_EQ(writes[1].address.element, 2u);
    // Compared with a float literal because the value is written as a float; 0.8 as a double would
    // differ in the last digits.
    EXPECT_EQ(hw.device(10)->volume[1].value, 0.8f);
    EXPECT_EQ(hw.device(10)->volume[0].value, 0.5);

    // The channels are written without asking whether they are settable; one success is enough.
    hw.addOutput(11, QStringLiteral("failing"), QStringLiteral("B")).volume = {{0, {0.5, true}}, {2, {0.5, true}}};
    hw.fail({Op::Set, 11, kAudioDevicePropertyVolumeScalar, 0, kAudioHardwareUnspecifiedError});
    // Empties the record so that the settable queries counted below belong to this one call.
    hw.calls.clear();
    EXPECT_TRUE(OutputDevices::setVolume(hw, 0.3f, 11));
    // The single query is the one for the main control. Its write then fails, channel 1 does not
    // exist, and channel 2 alone makes the call succeed.
    EXPECT_TRUE(hw.callsOf(Op::IsSettable).size() == 1u);
    EXPECT_EQ(hw.device(11)->volume[2].value, 0.3f);

    hw.addOutput(12, QStringLiteral("settablefails"), QStringLiteral("C")).volume = {{0, {0.5, true}}};
    // If it cannot be found out whether the main control is settable, it is not written. This
    // device has no channels to fall back on, so the call reports failure.
    hw.fail({Op::IsSettable, 12, kAudioDevicePropertyVolumeScalar, 0, kAudioHardwareUnspecifiedError});
    EXPECT_FALSE(OutputDevices::setVolume(hw, 0.3f, 12));
    EXPECT_EQ(hw.device(12)->volume[0].value, 0.5);

    hw.addOutput(13, QStringLiteral("novolume"), QStringLiteral("D")).volume.clear();
    EXPECT_FALSE(OutputDevices::setVolume(hw, 0.3f, 13));
}

namespace {

// Three outputs that start at 44100 and share 48000 as their highest rate, so a change to the
// common rate is visible on each of them.
struct Members {
    SimulatedHardware hw;
    AudioOutputDevice a{10, QStringLiteral("A-uid"), QStringLiteral("A"), Transport::usb};
    AudioOutputDevice b{11, QStringLiteral("B-uid"), QStringLiteral("B"), Transport::bluetooth};
    AudioOutputDevice c{12, QStringLiteral("C-uid"), QStringLiteral("C"), Transport::hdmi};
    Members()
    {
        for (const auto &d : {a, b, c}) {
            auto &dev = hw.addOutput(d.id, d.uid, d.name);
            dev.rates = {{44100, 44100}, {48000, 48000}};
            dev.nominalRate = 44100;
        }
        // A range instead of single rates: it gives 44100, 48000, 88200 and 96000, of which the
        // other two devices also have the first two.
        hw.device(12)->rates = {{44100, 96000}};
    }
};

// Builds the expected entry for one member. Without a latency the key is left out altogether, so
// comparing whole maps also catches a key that should not be there.
QVariantMap sub(const char *uid, int drift, std::optional<qint64> latency = {})
{
    QVariantMap m{{QStringLiteral("uid"), QString::fromUtf8(uid)}, {QStringLiteral("drift"), drift}};
    if (latency)
        m.insert(QStringLiteral("latency-out"), *latency);
    return m;
}

} // namespace

TEST(MultiOutput, DescriptionHoldsExactlyTheGivenKeys)
{
    Members m;
    // Latencies are looked up by UID. The 6615 frames for B appear in its entry, the 0.4 for C is
    // too small to be given, and A has none. A is the master and gets drift 0, the others get 1 to
    // be matched to its clock.
    const auto id = OutputDevices::createMultiOutput(m.hw, {m.a, m.b, m.c}, m.a, {{m.b.uid, 6615.0}, {m.c.uid, 0.4}});
    ASSERT_TRUE(id);
    const auto creates = m.hw.callsOf(Op::Create);
    ASSERT_EQ(creates.size(), 1u);
    const QVariantMap expected{
        {QStringLiteral("name"), QStringLiteral("Orvalune Multi-Output")},
        {QStringLiteral("uid"), OutputDevices::aggregateUID},
        {QStringLiteral("subdevices"), QVariantList{sub("A-uid", 0), sub("B-uid", 1, 6615), sub("C-uid", 1)}},
        {QStringLiteral("master"), QStringLiteral("A-uid")},
        {QStringLiteral("stacked"), 1},
        {QStringLiteral("private"), 0},
    };
    EXPECT_EQ(creates[0].value.toMap(), expected);

    // Members and the new aggregate run at the common rate.
    for (AudioObjectID member : {10u, 11u, 12u})
        EXPECT_EQ(m.hw.device(member)->nominalRate, 48000);
    const auto rateWrites = m.hw.callsOf(Op::Set, kAudioDevicePropertyNominalSampleRate);
    // Three members and the aggregate. The aggregate is last, as its ID is known only once it has
    // been created.
    ASSERT_EQ(rateWrites.size(), 4u);
    EXPECT_EQ(rateWrites.back().object, *id);
    EXPECT_EQ(rateWrites.back().value.toDouble(), 48000);
}

TEST(MultiOutput, LatencyRounding)
{
    struct Case {
        double frames;
        std::optional<qint64> key;
    };
    // The limit of 1 is applied before rounding: 0.99 would round to 1 but is left out. From 1
    // upwards halves go up, so 2.5 becomes 3 and 1.49 becomes 1. Negative values and NaN give no
    // key.
    const Case cases[] = {{2.5, 3},
                          {1.0, 1},
                          {0.99, std::nullopt},
                          {1.49, 1},
                          {8640.0, 8640},
                          {-5.0, std::nullopt},
                          {std::nan(""), std::nullopt}};
    for (const Case &c : cases) {
        Members m;
        // Needs no hardware, as the description is made from the arguments alone. B is the master
        // this time, so the drift flag is on A.
        const auto description = OutputDevices::multiOutputDescription({m.a, m.b}, m.b, {{m.a.uid, c.frames}});
        const auto subs = description.value(QStringLiteral("subdevices")).toList();
        ASSERT_EQ(subs.size(), 2);
        EXPECT_EQ(subs[0].toMap(), sub("A-uid", 1, c.key)) << c.frames;
        EXPECT_EQ(subs[1].toMap(), sub("B-uid", 0));
    }
}

TEST(MultiOutput, DestroysTheOldAggregateFirst)
{
    Members m;
    const auto first = OutputDevices::createMultiOutput(m.hw, {m.a}, m.a, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(m.hw.device(*first)->description.value(QStringLiteral("subdevices")).toList(),
              (QVariantList{sub("A-uid", 0)}));
    // Forgets the calls of the first creation, so the order checked below is that of the second.
    m.hw.calls.clear();
    const auto second = OutputDevices::createMultiOutput(m.hw, {m.a, m.b}, m.a, {});
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(m.hw.aggregates(), std::vector<AudioObjectID>{*second});
    const auto destroys = m.hw.callsOf(Op::Destroy);
    ASSERT_EQ(destroys.size(), 1u);
    EXPECT_EQ(destroys[0].object, *first);
    // Destruction comes before the rates are set and the new device is made.
    EXPECT_EQ(m.hw.calls.front().op, Op::GetSize);
    // If nothing had been destroyed, the left side would be the end of the record and the
    // comparison would fail too.
    EXPECT_LT(std::find_if(m.hw.calls.begin(), m.hw.calls.end(), [](auto &c) { return c.op == Op::Destroy; }),
              std::find_if(m.hw.calls.begin(), m.hw.calls.end(), [](auto &c) { return c.op == Op::Set; }));

    // Every device with the system's UID goes, output or not, and unreadable UIDs are skipped.
    m.hw.addOutput(50, OutputDevices::aggregateUID, QStringLiteral("stale"), fourCC("grup")).outputStreams = 0;
    m.hw.device(50)->description = {{QStringLiteral("uid"), OutputDevices::aggregateUID}};
    m.hw.addOutput(51, QStringLiteral("x"), QStringLiteral("x"));
    // A device whose UID cannot be read must neither be destroyed nor stop the search.
    m.hw.fail({Op::Get, 51, kAudioDevicePropertyDeviceUID, {}, kAudioHardwareUnspecifiedError});
    OutputDevices::destroyExistingMultiOutput(m.hw);
    EXPECT_TRUE(m.hw.aggregates().empty());
}

TEST(MultiOutput, FailuresLogOneLine)
{
    {
        Members m;
        testing::internal::CaptureStdout();
        EXPECT_EQ(OutputDevices::createMultiOutput(m.hw, {}, m.a, {}), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // With no members the function returns before it touches the hardware, so it does not even
        // look for an earlier aggregate.
        EXPECT_TRUE(m.hw.calls.empty());
    }
    {
        Members m;
        m.hw.fail({Op::Create, {}, {}, {}, -50});
        // Output is captured only around the call; each capture has to be fetched before the next
        // one can start.
        testing::internal::CaptureStdout();
        EXPECT_EQ(OutputDevices::createMultiOutput(m.hw, {m.a, m.c}, m.a, {}), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Orvalune: AudioHardwareCreateAggregateDevice failed (-50)\n");
        EXPECT_EQ(m.hw.device(12)->nominalRate, 48000); // the members keep the rate set for them
    }
    {
        Members m;
        // The call reports success but hands back ID 0, which stands for no object in Core Audio.
        // That counts as a failure too, and the log line then shows the status 0.
        m.hw.createReturnsID = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(OutputDevices::createMultiOutput(m.hw, {m.a}, m.a, {}), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Orvalune: AudioHardwareCreateAggregateDevice failed (0)\n");
    }
}
