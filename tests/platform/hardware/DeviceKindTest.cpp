/*
 * Checks how the facts known about a sink become a four-letter transport code, a network flag, a
 * shown name and a tunnel's lag. The facts come from two sources: listings in the fixtures folder,
 * which loadListing joins with their module and card files into SinkFacts, and small builders that
 * set just the fields a rule depends on. The listing tests compare both with one table of expected
 * kinds, in both directions, so neither a row nor a listed sink can go unmatched. The precedence
 * tests then give a sink conflicting or misleading signs and state which one wins.
 */
#include "platform/hardware/DeviceKind.h"

#include "audio/OutputDevices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

using hal::fourCC;
using pulse::SinkFacts;

namespace {

// The macro has to expand to a string literal, since QStringLiteral takes nothing else.
// loadListing adds the slash after it.
const QString fixtureDir = QStringLiteral(ORVALUNE_SINK_FIXTURES);

// Turns a code back into text so that a failed comparison prints letters instead of a number. The
// most significant byte comes first: 0x68646D69 gives "hdmi". Trailing spaces stay, which is why
// the USB code is written "usb " with four characters throughout the tables.
QString codeText(hal::FourCharCode code)
{
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += QChar(char((code >> shift) & 0xFF));
    return text;
}

// pactl prints a port's type by its name (pa_device_port_type_t order).
int portType(const QString &name)
{
    // The position in this list is the number returned, so an entry may be neither moved nor left
    // out. "HDMI" stands at 10 and "Speaker" at 2, the values that hdmiType and speakerType repeat
    // further down.
    static const QStringList names = {"Unknown", "Aux",     "Speaker",  "Headphones", "Line",     "Mic",
                                      "Headset", "Handset", "Earpiece", "SPDIF",      "HDMI",     "TV",
                                      "Radio",   "Video",   "USB",      "Bluetooth",  "Portable", "Handsfree",
                                      "Car",     "HiFi",    "Phone",    "Network",    "Analog"};
    // indexOf gives -1 for a name that is not listed, and max turns that into 0, the same as
    // "Unknown".
    return std::max(0, int(names.indexOf(name)));
}

// Flattens the "properties" object of a sink or a card. An object without properties gives an
// empty map, and a value that is not a JSON string becomes an empty string under its key.
std::map<QString, QString> properties(const QJsonObject &object)
{
    std::map<QString, QString> out;
    const QJsonObject props = object.value("properties").toObject();
    for (auto it = props.begin(); it != props.end(); ++it)
        out[it.key()] = it.value().toString();
    return out;
}

// A file that cannot be opened gives an empty array without a failure, so a listing may come
// without a cards file. Text that does not parse does fail the test, but the function still
// returns an empty array and the caller goes on.
QJsonArray readArray(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << path.toStdString() << ": " << error.errorString().toStdString();
    return doc.array();
}

// `pactl list short modules`: index, name, arguments, tab-separated.
std::map<qint64, std::pair<QString, QString>> readModules(const QString &path)
{
    // Keyed by the module index, the number a sink's "owner_module" refers to. The pair holds the
    // name and then the arguments, the order in which loadListing ties them to the facts.
    std::map<qint64, std::pair<QString, QString>> modules;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return modules;
    // A line counts only if its first field is a number and a second field follows, so an empty
    // line is passed over. Missing arguments read as an empty string, and trimming takes off the
    // line end that readLine leaves on.
    while (!file.atEnd()) {
        const QStringList fields = QString::fromUtf8(file.readLine()).split('\t');
        bool ok = false;
        const qint64 index = fields.value(0).toLongLong(&ok);
        if (ok && fields.size() > 1)
            modules[index] = {fields[1], fields.value(2).trimmed()};
    }
    return modules;
}

// One fixture listing as the backend would fill SinkFacts from pa_sink_info, by sink name.
std::map<QString, SinkFacts> loadListing(const QString &file)
{
    // completeBaseName drops just the last suffix: "pulseaudio-16.1.json" gives "pulseaudio-16.1",
    // from which the modules and cards file names are made. baseName would stop at the first dot
    // and give "pulseaudio-16", and neither companion file would be found.
    const QString stem = fixtureDir + '/' + QFileInfo(file).completeBaseName();
    const std::map<qint64, std::pair<QString, QString>> modules = readModules(stem + ".modules.txt");
    // Keyed by the card's index, so that a sink's "device.id" can be looked up below.
    std::map<qint64, std::map<QString, QString>> cards;
    for (const QJsonValue card : readArray(stem + ".cards.json"))
        cards[card.toObject().value("index").toInteger()] = properties(card.toObject());

    std::map<QString, SinkFacts> sinks;
    const QJsonArray listing = readArray(fixtureDir + '/' + file);
    // The check that readArray leaves out: a listing that is missing or empty is a failure here,
    // otherwise a test looping over its sinks would pass without having checked one.
    EXPECT_FALSE(listing.isEmpty()) << file.toStdString();
    for (const QJsonValue value : listing) {
        const QJsonObject sink = value.toObject();
        SinkFacts facts;
        facts.name = sink.value("name").toString();
        facts.driver = sink.value("driver").toString();
        facts.properties = properties(sink);
        // A sink that tells no owner module is looked up as -1. When the lookup finds nothing,
        // module name and arguments stay empty, as for a sink that no module owns.
        if (auto module = modules.find(sink.value("owner_module").toInteger(-1)); module != modules.end())
            std::tie(facts.ownerModuleName, facts.ownerModuleArguments) = module->second;
        // The card is reached through the sink's own "device.id" property, which is text and has
        // to be converted to match the numeric key. Without that property or without such a card,
        // cardProperties stays empty and the kind has to follow from the sink alone.
        if (auto id = facts.properties.find("device.id"); id != facts.properties.end())
            if (auto card = cards.find(id->second.toLongLong()); card != cards.end())
                facts.cardProperties = card->second;
        facts.network = sink.value("flags").toArray().contains(QJsonValue("NETWORK"));
        facts.activePort = sink.value("active_port").toString();
        // The type is listed with the port and not with the sink, so the active port is searched
        // for by name. If no port matches, activePortType keeps its initial value.
        for (const QJsonValue port : sink.value("ports").toArray())
            if (port.toObject().value("name").toString() == facts.activePort)
                facts.activePortType = portType(port.toObject().value("type").toString());
        sinks[facts.name] = facts;
    }
    return sinks;
}

// One expected result: the sink is found by file and name together, because names such as
// "bt_speaker" occur in the listings of both servers.
struct Recorded {
    const char *file;
    const char *sink;
    // Exactly four characters, padded with a space where the name is shorter, since it is compared
    // with the full text from codeText.
    const char *code;
    // Kept apart from the code because the two do not coincide: AirPlay sinks are expected as
    // "airp" and still count as network sinks.
    bool network;
};

// Every sink of every listing in the fixtures folder.
const Recorded recorded[] = {
    {"pulseaudio-16.1.json", "bt_speaker", "blue", false},
    {"pulseaudio-16.1.json", "usb_headset", "usb ", false},
    {"pulseaudio-16.1.json", "tb_dock", "thun", false},
    {"pulseaudio-16.1.json", "internal_speakers", "bltn", false},
    {"pulseaudio-16.1.json", "plain_null", "virt", false}, // described "HDMI Null Output"
    {"pulseaudio-16.1.json", "combined", "grup", false},
    {"pulseaudio-16.1.json", "remapped", "virt", false},
    {"pulseaudio-16.1.json", "virtual_out", "virt", false},
    {"pulseaudio-16.1.json", "tunnel_kitchen", "netw", true},
    {"pulseaudio-16.1.json", "tunnel_new", "netw", true},
    {"pulseaudio-16.1.json", "org.orvalune.Orvalune.multioutput", "grup", false},

    {"pipewire-0.3.65.json", "bt_speaker", "blue", false},
    {"pipewire-0.3.65.json", "usb_headset", "usb ", false},
    {"pipewire-0.3.65.json", "tb_dock", "thun", false},
    {"pipewire-0.3.65.json", "internal_speakers", "bltn", false},
    {"pipewire-0.3.65.json", "plain_null", "virt", false},
    {"pipewire-0.3.65.json", "org.orvalune.Orvalune.multioutput", "grup", false},
    {"pipewire-0.3.65.json", "combined", "grup", false},
    {"pipewire-0.3.65.json", "combine_native", "grup", false},
    {"pipewire-0.3.65.json", "remapped", "virt", false},
    {"pipewire-0.3.65.json", "tunnel_kitchen", "netw", true},
    {"pipewire-0.3.65.json", "raop_sink.livingroom", "airp", true},
    {"pipewire-0.3.65.json", "raop-sink-10603-7", "airp", true},

    {"hand-pulseaudio-16.1.json", "alsa_output.pci-0000_00_1f.3.analog-stereo", "bltn", false},
    {"hand-pulseaudio-16.1.json", "alsa_output.pci-0000_00_1f.3.hdmi-stereo", "hdmi", false},
    {"hand-pulseaudio-16.1.json", "alsa_output.pci-0000_01_00.1.hdmi-stereo-extra1", "hdmi", false},
    {"hand-pulseaudio-16.1.json", "alsa_output.usb-Logitech_USB_Headset_Logitech_USB_Headset-00.analog-stereo", "usb ",
     false},
    {"hand-pulseaudio-16.1.json", "bluez_sink.00_1B_66_A1_B2_C3.a2dp_sink", "blue", false},
    {"hand-pulseaudio-16.1.json",
     "alsa_output.pci-0000_00_1f.3-platform-skl_hda_dsp_generic.HiFi__hw_sofhdadsp_3__sink", "hdmi", false},
    {"hand-pulseaudio-16.1.json", "raop_output.Living-Room.local", "airp", true},

    {"hand-pipewire-0.3.65.json", "alsa_output.pci-0000_00_1f.3.analog-stereo", "bltn", false},
    {"hand-pipewire-0.3.65.json", "alsa_output.pci-0000_01_00.1.hdmi-stereo-extra1", "hdmi", false},
    {"hand-pipewire-0.3.65.json", "alsa_output.usb-Logitech_USB_Headset_Logitech_USB_Headset-00.analog-stereo", "usb ",
     false},
    {"hand-pipewire-0.3.65.json", "bluez_output.00_1B_66_A1_B2_C3.1", "blue", false},
    {"hand-pipewire-0.3.65.json", "alsa_output.pci-0000_00_1f.3-platform-sof_sdw.HiFi__hw_sofsoundwire_5__sink", "hdmi",
     false},
};

TEST(DeviceKindListings, EverySinkOfBothServersGetsTheKindAMixerShows)
{
    std::map<QString, std::map<QString, SinkFacts>> listings;
    for (const Recorded &r : recorded) {
        // try_emplace leaves an existing entry alone, so the rows of one file share the listing
        // stored first. The reference stays valid while other files are added, as a std::map does
        // not move its elements.
        auto &sinks = listings.try_emplace(r.file, loadListing(r.file)).first->second;
        const auto sink = sinks.find(r.sink);
        // Has to be an ASSERT: the checks below dereference the iterator, which must not be the
        // end.
        ASSERT_NE(sink, sinks.end()) << r.file << ": no sink " << r.sink;
        SCOPED_TRACE(std::string(r.file) + ": " + r.sink);
        EXPECT_EQ(codeText(pulse::transportCode(sink->second, OutputDevices::aggregateUID)).toStdString(), r.code);
        EXPECT_EQ(pulse::isNetworkSink(sink->second), r.network);
    }
}

// The reverse of the test above. A sink added to a listing, or a whole new listing in the folder,
// fails here until it has a row in the table.
TEST(DeviceKindListings, TheTableCoversEveryListedSink)
{
    std::set<std::pair<QString, QString>> covered;
    for (const Recorded &r : recorded)
        covered.emplace(r.file, r.sink);
    const QStringList files = QDir(fixtureDir).entryList({"*.json"}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString &file : files) {
        // The cards files match *.json too, but hold cards instead of sinks and are read by
        // loadListing along with their listing.
        if (file.endsWith(".cards.json"))
            continue;
        for (const auto &[name, facts] : loadListing(file))
            EXPECT_TRUE(covered.count({file, name}))
                << file.toStdString() << ": " << name.toStdString() << " has no expected kind";
    }
}

// A sink with no hardware behind it, expected as "virt" unless something passed in says otherwise.
// emplace does not overwrite, so a "device.class" given in props wins over the one set here.
SinkFacts nullSink(const QString &name, std::map<QString, QString> props = {})
{
    SinkFacts s;
    s.name = name;
    s.driver = QStringLiteral("module-null-sink.c");
    s.properties = std::move(props);
    s.properties.emplace("device.class", "abstract");
    return s;
}

// A sink of a sound card as PulseAudio lists it. It names no bus, so the caller passes the one the
// case is about; an empty port name stands for a sink without a port. As in nullSink, the
// properties passed in win over the defaults.
SinkFacts alsaSink(const QString &port, int portType, std::map<QString, QString> props)
{
    SinkFacts s;
    s.name = QStringLiteral("alsa_output.card");
    s.driver = QStringLiteral("module-alsa-card.c");
    s.activePort = port;
    s.activePortType = portType;
    s.properties = std::move(props);
    s.properties.emplace("device.api", "alsa");
    s.properties.emplace("device.class", "sound");
    return s;
}

// Takes a copy and returns it, so it can wrap any of the builders and leaves the other facts as
// they were.
SinkFacts withNetwork(SinkFacts s)
{
    s.network = true;
    return s;
}

// Properties of the node and of its card are passed separately, so a case can decide which of the
// two carries a sign. Nothing is looked up here: a "device.id" in props has no bearing on which
// card is used.
SinkFacts pipewireNode(std::map<QString, QString> props, std::map<QString, QString> card = {})
{
    SinkFacts s;
    s.name = QStringLiteral("node");
    s.driver = QStringLiteral("PipeWire");
    s.properties = std::move(props);
    s.cardProperties = std::move(card);
    return s;
}

struct Case {
    const char *what;
    SinkFacts sink;
    const char *code;
};

// EXPECT instead of ASSERT lets the remaining cases run after a mismatch, and the text in what
// tells which one failed.
void expectCodes(const std::vector<Case> &cases)
{
    for (const Case &c : cases)
        EXPECT_EQ(codeText(pulse::transportCode(c.sink, OutputDevices::aggregateUID)).toStdString(), c.code) << c.what;
}

// These three are positions in portType's list and have to change with it.
constexpr int hdmiType = 10;
constexpr int speakerType = 2;
constexpr int unknownType = 0;

// Each sink carries at least two signs that point to different kinds. Together the cases fix an
// order: AirPlay goes before the network flag, the network flag and a combine group before the
// Bluetooth bus, Bluetooth before the port, and an HDMI port before a USB or built-in card.
TEST(DeviceKindPrecedence, HowTheDeviceIsReachedOutranksWhatItsPortSays)
{
    expectCodes({
        {"a Bluetooth sink stays Bluetooth whatever its port is called",
         alsaSink("hdmi-output-0", hdmiType, {{"device.bus", "bluetooth"}}), "blue"},
        {"the HDMI output of a built-in card is HDMI",
         alsaSink("hdmi-output-0", hdmiType, {{"device.bus", "pci"}, {"device.form_factor", "internal"}}), "hdmi"},
        {"a USB device playing to its HDMI port sounds on the display",
         alsaSink("hdmi-output-0", hdmiType, {{"device.bus", "usb"}}), "hdmi"},
        {"a tunnel to a remote Bluetooth speaker is not a local Bluetooth device",
         withNetwork(nullSink("tunnel", {{"device.bus", "bluetooth"}})), "netw"},
        {"a tunnel to a remote built-in card is not built in",
         withNetwork(alsaSink("analog-output-speaker", speakerType, {{"device.bus", "pci"}})), "netw"},
        {"an AirPlay receiver is AirPlay although the server marks it a network sink",
         withNetwork(pipewireNode({{"raop.ip", "192.168.1.40"}, {"device.bus", "usb"}})), "airp"},
        {"a combine sink over Bluetooth members is still a combine sink",
         pipewireNode({{"node.group", "combine-sink-812-3"}, {"node.virtual", "true"}, {"device.bus", "bluetooth"}}),
         "grup"},
    });
}

// Descriptions can be set to anything, so the misleading words stand in description properties
// alone, while driver, bus and port say something else. The last case sets the profile's name
// against its description: "analog-stereo" is not overruled by the text "HDMI / DisplayPort".
TEST(DeviceKindPrecedence, FreeTextNeverDecides)
{
    expectCodes({
        {"a null sink described as HDMI", nullSink("n1", {{"device.description", "HDMI Output"}}), "virt"},
        {"a null sink described like a tunnel",
         nullSink("n2", {{"device.description", "Kitchen Speaker on user@host"}}), "virt"},
        {"a null sink described as AirPlay", nullSink("n3", {{"device.description", "AirPlay Speaker"}}), "virt"},
        {"a sink described as the multi-output but named otherwise",
         nullSink("other", {{"device.description", "Orvalune Multi-Output"}}), "virt"},
        {"an analog port described as HDMI",
         alsaSink("analog-output-speaker", speakerType,
                  {{"device.bus", "pci"},
                   {"device.profile.name", "analog-stereo"},
                   {"device.profile.description", "HDMI / DisplayPort"}}),
         "bltn"},
    });
}

TEST(DeviceKindPrecedence, OnlyOwnAggregateIsRecognisedByName)
{
    EXPECT_EQ(pulse::transportCode(nullSink(OutputDevices::aggregateUID), OutputDevices::aggregateUID), fourCC("grup"));
    EXPECT_EQ(pulse::transportCode(nullSink(OutputDevices::aggregateUID), QStringLiteral("another.uid")),
              fourCC("virt"));
    // Name and aggregate UID are both null here and therefore equal. That match must not turn a
    // nameless sink into a group.
    SinkFacts nameless = nullSink(QString());
    EXPECT_EQ(pulse::transportCode(nameless, QString()), fourCC("virt"));
}

// The cases take away one source after another: the port's type, then its name, then the profile,
// the ALSA path and the PCM's id. DisplayPort in the name outranks a port type of HDMI, because
// the type list has no DisplayPort entry, but a name that has both words counts as HDMI.
TEST(DeviceKindPrecedence, HDMIAndDisplayPortFromPortTypeElseFromNames)
{
    expectCodes({
        {"a port the server types as HDMI", alsaSink("[Out] Digital1", hdmiType, {{"device.bus", "pci"}}), "hdmi"},
        {"an untyped HDMI port, as servers before port types report it",
         alsaSink("hdmi-output-0", unknownType, {{"device.bus", "pci"}}), "hdmi"},
        {"no port, HDMI profile",
         alsaSink("", unknownType, {{"device.bus", "pci"}, {"device.profile.name", "hdmi-stereo-extra1"}}), "hdmi"},
        {"no port, PipeWire's HDMI device string",
         alsaSink("", unknownType, {{"device.bus", "pci"}, {"api.alsa.path", "hdmi:0,4"}}), "hdmi"},
        {"a UCM DisplayPort device", alsaSink("[Out] DP1", unknownType, {{"device.bus", "pci"}}), "dprt"},
        {"a DisplayPort device that the server types as HDMI",
         alsaSink("[Out] DisplayPort1", hdmiType, {{"device.bus", "platform"}}), "dprt"},
        {"a PCM named DisplayPort", alsaSink("", unknownType, {{"device.bus", "platform"}, {"alsa.id", "DP2"}}),
         "dprt"},
        {"a port called HDMI / DisplayPort is HDMI",
         alsaSink("hdmi-displayport-0", unknownType, {{"device.bus", "pci"}}), "hdmi"},
        {"letters dp inside a word are no DisplayPort",
         alsaSink("[Out] Speaker", speakerType, {{"device.bus", "pci"}, {"api.alsa.path", "hw:sofhdadsp,4"}}), "bltn"},
    });
}

// The deciding sign is on the node in some cases and on the card in others, and the form factor
// key occurs with a hyphen as well as an underscore. The last case marks the limit: a form factor
// of "speaker" without a bus is not enough for built in, and gives "othr".
TEST(DeviceKindPrecedence, PipeWireNodesTakeBusAndFormFactorFromTheirCard)
{
    expectCodes({
        {"Bluetooth from device.api alone", pipewireNode({{"device.api", "bluez5"}}), "blue"},
        {"Bluetooth from api.bluez5 properties alone", pipewireNode({{"api.bluez5.codec", "sbc"}}), "blue"},
        {"Bluetooth from the card", pipewireNode({{"device.id", "58"}}, {{"device.bus", "bluetooth"}}), "blue"},
        {"USB from the card", pipewireNode({{"device.api", "alsa"}}, {{"device.bus", "usb"}}), "usb "},
        {"USB from the kernel driver when the card is not known",
         pipewireNode({{"device.api", "alsa"}, {"alsa.driver_name", "snd_usb_audio"}}), "usb "},
        {"built in from the card's form factor in PipeWire's spelling",
         pipewireNode({{"device.api", "alsa"}}, {{"device.form-factor", "internal"}}), "bltn"},
        {"a card whose bus is not told", pipewireNode({{"device.api", "alsa"}}, {{"device.form_factor", "speaker"}}),
         "othr"},
    });
}

TEST(DeviceKindNetwork, TunnelsAndSendersOfEitherServerAreNetworkSinks)
{
    SinkFacts oldTunnel = pipewireNode({{"tunnel.remote.server", "tcp:10.0.0.2"}});
    oldTunnel.driver = QStringLiteral("module-tunnel.c");
    // Nothing but the owner module's name hints at the network here, so this case fails if that
    // name is no longer looked at. rocByModule does the same for ROC.
    SinkFacts byModule = pipewireNode({});
    byModule.ownerModuleName = QStringLiteral("module-tunnel-sink-new");
    SinkFacts rocByModule = pipewireNode({});
    rocByModule.ownerModuleName = QStringLiteral("module-roc-sink");
    SinkFacts rocByDriver = nullSink("roc");
    rocByDriver.driver = QStringLiteral("module-roc-sink.c");
    const std::pair<const char *, SinkFacts> senders[] = {
        {"PulseAudio's tunnel properties", oldTunnel},
        {"owned by a tunnel module", byModule},
        {"a PipeWire network node", pipewireNode({{"node.network", "true"}})},
        {"PipeWire's pulse tunnel address", pipewireNode({{"pulse.server.address", "tcp:10.0.0.2:4713"}})},
        {"PipeWire's RTP sender", pipewireNode({{"rtp.destination.ip", "224.0.0.56"}, {"node.virtual", "true"}})},
        {"a ROC sender of the pulse server", rocByModule},
        {"PulseAudio's ROC sender", rocByDriver},
        {"only the server's network flag", withNetwork(nullSink("n"))},
    };
    // Both functions have to agree on each of these sinks, also on the ones built by nullSink,
    // whose abstract class would otherwise make them "virt".
    for (const auto &[what, sink] : senders) {
        EXPECT_TRUE(pulse::isNetworkSink(sink)) << what;
        EXPECT_EQ(codeText(pulse::transportCode(sink, OutputDevices::aggregateUID)), QStringLiteral("netw")) << what;
    }
    // The RTP sender above is virtual as well, so this shows that its destination address decided
    // and not "node.virtual".
    EXPECT_FALSE(pulse::isNetworkSink(pipewireNode({{"node.virtual", "true"}})));
    EXPECT_FALSE(pulse::isNetworkSink(nullSink("n", {{"device.description", "Speaker on user@host"}})));
    // "processing" contains the letters "roc", so a plain substring search for the ROC sender
    // would take this driver for one.
    SinkFacts process = nullSink("p");
    process.driver = QStringLiteral("module-processing.c");
    EXPECT_FALSE(pulse::isNetworkSink(process)) << "letters of a sender's name inside another word";
}

TEST(DeviceKindNames, ANetworkSinkIsNamedAfterTheRemoteDeviceAndItsHost)
{
    const struct {
        const char *file;
        const char *sink;
        // Null means that the description has to come back unchanged. That holds for local sinks,
        // and also for a network sink whose facts yield no better name.
        const char *shown;
    } listed[] = {
        // "Kitchen Speaker on root@vm": the remote's description and host name, from the tunnel.
        {"pulseaudio-16.1.json", "tunnel_kitchen", "Kitchen Speaker · vm"},
        // "Tunnel to tcp:127.0.0.1:47123/remote_speaker": the remote's description is unknown,
        // the module's arguments tell its sink.
        {"pipewire-0.3.65.json", "tunnel_kitchen", "remote_speaker · 127.0.0.1"},
        {"pulseaudio-16.1.json", "tunnel_new", "remote_speaker · 127.0.0.1"},
        {"pipewire-0.3.65.json", "raop_sink.livingroom", "Living Room"},
        {"hand-pulseaudio-16.1.json", "raop_output.Living-Room.local", nullptr},
        {"pulseaudio-16.1.json", "bt_speaker", nullptr},
        {"pipewire-0.3.65.json", "combined", nullptr},
    };
    std::map<QString, std::map<QString, SinkFacts>> listings;
    for (const auto &l : listed) {
        auto &sinks = listings.try_emplace(l.file, loadListing(l.file)).first->second;
        const auto sink = sinks.find(l.sink);
        ASSERT_NE(sink, sinks.end()) << l.file << ": no sink " << l.sink;
        // operator[] gives an empty description where the property is absent, instead of failing,
        // and adds the key to the facts.
        const QString description = sink->second.properties["device.description"];
        EXPECT_EQ(pulse::shownName(sink->second, description).toStdString(),
                  l.shown ? std::string(l.shown) : description.toStdString())
            << l.file << ": " << l.sink;
    }

    // Sets the network flag and the owner module for each tunnel case, so the cases differ just in
    // what the properties and the module's arguments tell about the remote end.
    const auto tunnel = [](std::map<QString, QString> props, const char *moduleArguments = "") {
        SinkFacts s = withNetwork(pipewireNode(std::move(props)));
        s.ownerModuleName = QStringLiteral("module-tunnel-sink");
        s.ownerModuleArguments = QString::fromUtf8(moduleArguments);
        return s;
    };
    // The host is cut out of whatever the tunnel offers: scheme, port, brackets and a prefix in
    // braces go, and a full host name is shortened at its first dot, while a numeric address stays
    // whole. A remote description wins over the "sink" argument, as "Fern Lautsprecher" does over
    // "fern".
    const struct {
        const char *what;
        SinkFacts sink;
        const char *shown;
    } cases[] = {
        {"the host's short name",
         tunnel({{"tunnel.remote.description", "Fern Lautsprecher"}, {"tunnel.remote.fqdn", "wohnzimmer.fritz.box"}}),
         "Fern Lautsprecher · wohnzimmer"},
        {"a host known by its address only",
         tunnel({{"tunnel.remote.description", "Fern Lautsprecher"}, {"tunnel.remote.fqdn", "192.168.1.20"}}),
         "Fern Lautsprecher · 192.168.1.20"},
        {"the address the tunnel was given, IPv6",
         tunnel({{"tunnel.remote.description", "Box"}, {"tunnel.remote.server", "tcp6:[fe80::1]:4713"}}),
         "Box · fe80::1"},
        {"PipeWire's tunnel: server and sink from its module's arguments",
         tunnel({}, "server=tcp:wohnzimmer:4713 sink=alsa_output.pci sink_name=tunnel.wohnzimmer"),
         "alsa_output.pci · wohnzimmer"},
        {"quoted module arguments",
         tunnel({}, "server=\"{0123abcd}tcp:10.0.0.2:4713\" sink='stereo' sink_properties='device.description=\"x\"'"),
         "stereo · 10.0.0.2"},
        {"a description set on the tunnel by its maker",
         tunnel({{"tunnel.remote.description", "Fern Lautsprecher"}}, "server=tcp:wohnzimmer sink=fern"),
         "Fern Lautsprecher · wohnzimmer"},
        {"an RTP sender", withNetwork(pipewireNode({{"rtp.destination.ip", "224.0.0.56"}})), "Netz · 224.0.0.56"},
        {"nothing about the remote at all", withNetwork(nullSink("n")), "Netz"},
        {"a local socket is no host", tunnel({{"tunnel.remote.server", "unix:/run/pulse/native"}}), "Netz"},
    };
    // "Netz" is passed as the sink's own description, so a result that begins with it shows that
    // no name of the remote device was found.
    for (const auto &c : cases)
        EXPECT_EQ(pulse::shownName(c.sink, QStringLiteral("Netz")).toStdString(), c.shown) << c.what;
}

// The expected lag is the requested latency less 34 ms and not below zero: 100 gives 66, 300 gives
// 266 and 20 gives 0. A latency that is missing, zero or not a number gives 166, as if 200 had
// been requested. Text inside quotes must not count, even after a space, or the 900 there would
// give 866. Modules other than the tunnel give 0 whatever their arguments say.
TEST(DeviceKindNetwork, APipeWireTunnelLagsByTheLatencyItWasLoadedWith)
{
    const struct {
        const char *module;
        const char *arguments;
        double lagMs;
    } cases[] = {
        {"module-tunnel-sink", "server=tcp:10.0.0.2:4713 sink=fern sink_name=t latency_msec=100", 66},
        {"module-tunnel-sink", "server=tcp:10.0.0.2:4713 sink=fern sink_name=t", 166},
        {"module-tunnel-sink", "latency_msec=0 server=tcp:h", 166},
        {"module-tunnel-sink", "latency_msec=ten server=tcp:h", 166},
        {"module-tunnel-sink", "latency_msec=20", 0},
        {"module-tunnel-sink", "sink_properties='tunnel.remote.description=\"latency_msec=900\"' latency_msec=300",
         266},
        {"module-tunnel-sink", "sink_properties='tunnel.remote.description=\"x latency_msec=900\"'", 166},
        {"module-loopback", "sink=t latency_msec=100", 0},
        {"module-null-sink", "", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pulse::pipeWireTunnelLagMs(QLatin1String(c.module), QString::fromUtf8(c.arguments)), c.lagMs)
            << c.module << " " << c.arguments;
}

} // namespace
