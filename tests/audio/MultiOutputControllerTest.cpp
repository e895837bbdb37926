/*
 * Drives MultiOutputController against simulated audio hardware and checks what it leaves behind:
 * the combined device, the default output, the values kept per device, the signals and the status
 * texts. A test builds a Rig, changes the hardware or calls the controller, then reads both sides
 * back. Hardware changes reach the controller through the Qt event loop, so settle() or
 * pumpUntil() turns the loop before their effect is expected. With deferBegun set, begun
 * operations wait inside the hardware until runBegun() lets them through, which lets a test stop
 * between two steps. The recovery tests take the devices away and list them again to follow the
 * wait and the rebuild.
 */
#include "audio/MultiOutputController.h"
#include "audio/DeviceMemory.h"
#include "model/MainThreadDeleter.h"
#include "zones/Zone.h"

#include "DirectTermination.h"
#include "MemoryPreferences.h"
#include "SimulatedHardware.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

using namespace hal;
using namespace std::chrono_literals;
using Op = SimulatedHardware::Op;

namespace {

// The controller lists devices by name, not by ID: "BT-Kopfhörer", "Eingebaut",
// "USB-Lautsprecher". Expected orders in the tests are therefore 11, 12, 10.
constexpr AudioObjectID usbID = 10, headsetID = 11, builtinID = 12;

// A USB speaker, a Bluetooth headset and the built-in output, which is the default.
struct Rig {
    // Declaration order matters: members are destroyed in reverse, so the controller goes first,
    // while the hardware and the termination hook it was given still exist.
    SimulatedHardware hw;
    DirectTermination termination;
    std::unique_ptr<MultiOutputController> controller;

    Rig()
    {
        // The controller is not made here, so a test can still change the hardware that make()
        // will find, for example add a leftover device or clear a volume.
        for (AudioObjectID id : {usbID, headsetID, builtinID})
            plugIn(id);
        hw.defaultOutput = builtinID;
    }

    // Lists one of the three devices as it first appears, also again after a server restart.
    void plugIn(AudioObjectID id)
    {
        // An ID other than usbID and headsetID ends in the last branch and lists the built-in
        // output, so pass one of the three constants.
        if (id == usbID) {
            auto &usb =
                hw.addOutput(usbID, QStringLiteral("usb-speaker"), QStringLiteral("USB-Lautsprecher"), fourCC("usb "));
            // The speaker offers 44100 and 48000, the headset 48000 alone. 48000 is thus the one
            // rate both can run at, which the activation test expects on the speaker.
            usb.rates = {{44100, 44100}, {48000, 48000}};
            usb.volume = {{0, {0.4, true}}};
        } else if (id == headsetID) {
            auto &headset =
                hw.addOutput(headsetID, QStringLiteral("bt-headset"), QStringLiteral("BT-Kopfhörer"), fourCC("blue"));
            headset.rates = {{48000, 48000}};
            // Nearly silent and muted on purpose: activation has to both unmute and raise this
            // device, while the speaker at 0.4 is loud enough to be left as it is. Listing the
            // headset again brings this state back.
            headset.volume = {{0, {0.03, true}}};
            headset.mute = SimulatedHardware::Control{1, true};
        } else {
            auto &builtin = hw.addOutput(builtinID, QStringLiteral("builtin"), QStringLiteral("Eingebaut"));
            builtin.rates = {{44100, 96000}};
        }
    }

    // The sound server goes away: every device leaves its list, the system's own one too.
    void serverGone()
    {
        for (AudioObjectID id : hw.deviceIDs())
            hw.removeDevice(id);
        // plugIn() does not set a default, so after this call the default stays 0 until the test
        // or the controller writes one.
        hw.defaultOutput = 0;
    }

    MultiOutputController &make()
    {
        // The returned reference is good until the next make() or a reset of the pointer.
        controller = std::make_unique<MultiOutputController>(hw, termination);
        return *controller;
    }

    // A controller that keeps the user's choices in these preferences.
    MultiOutputController &make(Preferences &preferences)
    {
        controller =
            std::make_unique<MultiOutputController>(hw, termination, std::make_shared<DeviceMemory>(preferences));
        return *controller;
    }

    // Searches the controller's list, not the hardware's: a device that was just removed is still
    // found until a refresh has run. An ID that is not listed throws, which fails the test at that
    // point.
    const AudioOutputDevice &device(AudioObjectID id) const
    {
        for (const auto &d : controller->devices())
            if (d.id == id)
                return d;
        throw std::runtime_error("no such device");
    }
};

// Three turns cover the two hops and leave one over. The count is fixed, so this also serves tests
// that expect nothing to happen, where there is no condition to wait for.
void settle()
{
    // The device-list listener hops through the event loop twice: once to report, once to refresh.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The entry expected for one member in the combined device's description. Drift is 0 for the
// member that is the clock and 1 for the others. The latency is in frames: 180 ms at 48000 frames
// a second is 180 * 48 = 8640.
QVariantMap sub(const QString &uid, int drift, std::optional<qint64> latency = {})
{
    // Without a delay the latency key is absent rather than 0. The maps are compared as a whole,
    // so a stray key with value 0 would make them differ.
    QVariantMap m{{QStringLiteral("uid"), uid}, {QStringLiteral("drift"), drift}};
    if (latency)
        m.insert(QStringLiteral("latency-out"), *latency);
    return m;
}

Zone zone(const QString &name, const QStringList &uids)
{
    return Zone(name, uids);
}

// Turns the event loop until `done` holds; a bound of zero passes within a few turns.
bool pumpUntil(const std::function<bool()> &done)
{
    // The bound is a number of turns, not a time, and `done` is asked once more after the last
    // one. A condition that is constantly false makes this a plain way to turn the loop 50 times,
    // which several tests use.
    for (int i = 0; i < 50 && !done(); ++i)
        QCoreApplication::processEvents();
    return done();
}

const QString waitingMessage = QStringLiteral("Multi-Output-Gerät ist verschwunden; warte auf die Geräte …");

Zone deskZone()
{
    return zone(QStringLiteral("Schreibtisch"), {QStringLiteral("usb-speaker"), QStringLiteral("bt-headset")});
}

} // namespace

// A leftover device with our UID must be destroyed before names are read for the list; otherwise
// it could turn up there as an output.
TEST(Controller, CreationClearsLeftoversThenListsAndListens)
{
    Rig rig;
    rig.hw.addOutput(99, OutputDevices::aggregateUID, QStringLiteral("stale"), fourCC("grup")).description = {
        {QStringLiteral("uid"), OutputDevices::aggregateUID}};
    auto &c = rig.make();
    ASSERT_FALSE(rig.hw.calls.empty());
    // Both searches give iterators into the same call record, so comparing them compares the order
    // of the calls. If no name had been read, this one would be the end and the comparison would
    // hold anyway; the name checked further down shows that names were read.
    const auto firstNameRead = std::find_if(rig.hw.calls.begin(), rig.hw.calls.end(), [](const auto &call) {
        return call.address.selector == kAudioObjectPropertyName;
    });
    const auto destroy =
        std::find_if(rig.hw.calls.begin(), rig.hw.calls.end(), [](const auto &call) { return call.op == Op::Destroy; });
    ASSERT_NE(destroy, rig.hw.calls.end());
    EXPECT_LT(destroy, firstNameRead);
    EXPECT_EQ(rig.hw.device(99), nullptr);
    // The device list and the server's reachability.
    EXPECT_EQ(rig.hw.listenerCount(), 2);

    ASSERT_EQ(c.devices().size(), 3);
    EXPECT_EQ(c.devices()[0].name, QStringLiteral("BT-Kopfhörer"));
    EXPECT_EQ(c.volumes().value(headsetID), 0.03f);
    // With no stored choice the start value depends on the transport type: 180 ms for the
    // Bluetooth headset, 0 for the other two.
    EXPECT_EQ(c.delaysMs().value(headsetID), 180.0);
    EXPECT_EQ(c.delaysMs().value(usbID), 0.0);
    EXPECT_EQ(c.delaysMs().value(builtinID), 0.0);
}

TEST(Controller, RefreshPrunesSelectionAndKeepsEntries)
{
    Rig rig;
    // Cleared before make(), because the controller reads the volumes while it is being created.
    rig.hw.device(builtinID)->volume.clear();
    auto &c = rig.make();
    EXPECT_EQ(c.volumes().value(builtinID), 1.0f) << "an unreadable volume counts as full";

    c.setSelected({usbID, headsetID});
    // 250 differs from the wireless default of 180, so the later checks can tell a kept value from
    // one that was set up afresh.
    c.setDelayMs(headsetID, 250);
    rig.hw.removeDevice(headsetID);
    EXPECT_EQ(c.devices().size(), 3) << "refresh never runs inside the listener";
    settle();
    ASSERT_EQ(c.devices().size(), 2);
    EXPECT_EQ(c.selected(), DeviceIDSet{usbID});
    EXPECT_EQ(c.delaysMs().value(headsetID), 250.0);

    // Back with the same ID: listed, not selected, old values kept even though the hardware changed.
    auto &back =
        rig.hw.addOutput(headsetID, QStringLiteral("bt-headset"), QStringLiteral("BT-Kopfhörer"), fourCC("blue"));
    back.volume = {{0, {0.9, true}}};
    settle();
    EXPECT_EQ(c.devices().size(), 3);
    EXPECT_EQ(c.selected(), DeviceIDSet{usbID});
    EXPECT_EQ(c.delaysMs().value(headsetID), 250.0);
    EXPECT_EQ(c.volumes().value(headsetID), 0.03f);

    // A new Bluetooth device gets the wireless default; a new wired one none.
    rig.hw.addOutput(20, QStringLiteral("bt2"), QStringLiteral("BT 2"), fourCC("blea"));
    rig.hw.addOutput(21, QStringLiteral("hdmi"), QStringLiteral("TV"), fourCC("hdmi"));
    settle();
    // "blea" counts as wireless just like "blue", while "hdmi" gets no delay.
    EXPECT_EQ(c.delaysMs().value(20), 180.0);
    EXPECT_EQ(c.delaysMs().value(21), 0.0);
}

// The clock is the first wired device in list order, or the first wireless one if there is no
// wired device. With the built-in output and the speaker selected both are wired, and "Eingebaut"
// sorts before "USB-Lautsprecher".
TEST(Controller, MasterAndAvailability)
{
    Rig rig;
    rig.hw.addOutput(20, QStringLiteral("bt-b"), QStringLiteral("BT-B"), fourCC("blue"));
    auto &c = rig.make();
    struct Case {
        DeviceIDSet selected;
        std::optional<AudioObjectID> master;
    };
    const Case cases[] = {
        {{headsetID, usbID}, usbID}, // the headset sorts first, but a wired device is the clock
        {{headsetID, 20}, 20},       // only wireless: the first in list order ("BT-B" < "BT-Kopfhörer")
        {{headsetID}, headsetID},    {{}, std::nullopt}, {{builtinID, usbID}, builtinID},
    };
    for (const Case &k : cases) {
        c.setSelected(k.selected);
        const auto master = c.masterDevice();
        EXPECT_EQ(master ? std::optional(master->id) : std::nullopt, k.master);
        EXPECT_EQ(c.canActivate(), !k.selected.isEmpty());
    }

    // One present UID is enough for a zone to be available. UIDs are compared with case, so
    // "USB-Speaker" does not match "usb-speaker", and an empty zone has nothing to match.
    EXPECT_TRUE(c.zoneIsAvailable(zone(QStringLiteral("z"), {QStringLiteral("gone"), QStringLiteral("usb-speaker")})));
    EXPECT_FALSE(c.zoneIsAvailable(zone(QStringLiteral("z"), {})));
    EXPECT_FALSE(
        c.zoneIsAvailable(zone(QStringLiteral("z"), {QStringLiteral("USB-Speaker"), QStringLiteral("BUILTIN")})));

    c.setSelected({usbID, builtinID});
    // The selection is a set without an order of its own; the UIDs come out in list order.
    EXPECT_EQ(c.selectedUIDs(), (QStringList{QStringLiteral("builtin"), QStringLiteral("usb-speaker")}));
    c.activate();
    ASSERT_TRUE(c.isActive());
    // The selection is still there, but an output that is already on cannot be activated again.
    EXPECT_FALSE(c.canActivate());
}

TEST(Controller, SetVolumeStoresRawValueAndOnlyUnmutesAboveZero)
{
    Rig rig;
    auto &c = rig.make();
    // A copy, so the same description serves all the calls below whatever happens to the list.
    const auto headset = rig.device(headsetID);

    c.setVolume(1.7f, headset);
    EXPECT_EQ(c.volumes().value(headsetID), 1.7f);
    // The hardware gets the value limited to 1.0, while the controller keeps the 1.7 it was given.
    EXPECT_EQ(rig.hw.device(headsetID)->volume[0].value, 1.0f);
    // The headset starts muted; a volume above zero takes the mute away.
    EXPECT_EQ(rig.hw.device(headsetID)->mute->value, 0);

    rig.hw.device(headsetID)->mute->value = 1;
    c.setVolume(0, headset);
    EXPECT_EQ(c.volumes().value(headsetID), 0.0f);
    EXPECT_EQ(rig.hw.device(headsetID)->volume[0].value, 0.0f);
    EXPECT_EQ(rig.hw.device(headsetID)->mute->value, 1) << "zero volume does not mute or unmute";

    // A failed write still keeps the value; a mute that cannot be set is left alone.
    rig.hw.device(headsetID)->mute->settable = false;
    rig.hw.fail({Op::Set, headsetID, kAudioDevicePropertyVolumeScalar, {}, kAudioHardwareUnspecifiedError});
    c.setVolume(0.5f, headset);
    EXPECT_EQ(c.volumes().value(headsetID), 0.5f);
    // One mute write in the whole test, from the first call with 1.7. The call with 0 leaves the
    // mute alone, and the call with 0.5 meets a mute that cannot be set.
    EXPECT_TRUE(rig.hw.callsOf(Op::Set, kAudioDevicePropertyMute).size() == 1u);
}

TEST(Controller, ActivationBuildsTheDeviceAndMakesMembersAudible)
{
    Rig rig;
    auto &c = rig.make();
    QSignalSpy active(&c, &MultiOutputController::isActiveChanged);
    c.setSelected({usbID, headsetID});
    c.activate();

    ASSERT_TRUE(c.isActive());
    EXPECT_EQ(active.count(), 1);
    const auto aggregates = rig.hw.aggregates();
    ASSERT_EQ(aggregates.size(), 1u);
    const QVariantMap &description = rig.hw.device(aggregates[0])->description;
    // The headset comes first in the list, but the speaker is wired and becomes the clock. The
    // headset therefore gets drift 1 and its 180 ms as 8640 frames, the speaker drift 0 and no
    // latency key.
    EXPECT_EQ(description.value(QStringLiteral("master")).toString(), QStringLiteral("usb-speaker"));
    EXPECT_EQ(description.value(QStringLiteral("subdevices")).toList(),
              (QVariantList{sub(QStringLiteral("bt-headset"), 1, 8640), sub(QStringLiteral("usb-speaker"), 0)}));
    EXPECT_EQ(rig.hw.defaultOutput, aggregates[0]);
    // Members must run at a common rate, and 48000 is the one the headset offers.
    EXPECT_EQ(rig.hw.device(usbID)->nominalRate, 48000);

    // The muted headset at 3 % is unmuted and raised; the speaker at 40 % is left alone.
    EXPECT_EQ(rig.hw.device(headsetID)->mute->value, 0);
    EXPECT_EQ(rig.hw.device(headsetID)->volume[0].value, 0.7f);
    EXPECT_EQ(c.volumes().value(headsetID), 0.7f);
    // Compared as a double on purpose: had 0.4f been written back, the hardware would hold
    // 0.4000000059… and this would fail. It shows that the level was not written at all.
    EXPECT_EQ(rig.hw.device(usbID)->volume[0].value, 0.4);
    EXPECT_EQ(c.volumes().value(usbID), 0.4f);
    EXPECT_EQ(c.statusMessage(), QStringLiteral("Aktiv – Ton spielt auf 2 Geräten."));
    EXPECT_EQ(c.activeZoneID(), std::nullopt);

    settle();
    EXPECT_EQ(c.devices().size(), 3) << "the system's own device is never listed";

    // Emptied so that the record holds the calls of the deactivation alone and their number and
    // order can be checked.
    rig.hw.calls.clear();
    c.deactivate();
    EXPECT_FALSE(c.isActive());
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
    EXPECT_TRUE(rig.hw.aggregates().empty());
    ASSERT_EQ(rig.hw.calls.size(), 2u);
    // In this order the default does not point at a device that has already been destroyed.
    EXPECT_EQ(rig.hw.calls[0].op, Op::Set) << "the default output comes back before the device goes";
    EXPECT_EQ(rig.hw.calls[1].op, Op::Destroy);
    EXPECT_EQ(c.statusMessage(), std::nullopt);
}

TEST(Controller, MakeAudibleFallsBackToStoredThenFullLevel)
{
    Rig rig;
    auto &c = rig.make();
    // The value is stored while the volume can still be written. Activation later finds it
    // unreadable, takes the stored 0.02 as the level and raises it to 0.7 like any near-silent
    // one. The built-in output ends at 1.0, which needs no raising.
    c.setVolume(0.02f, rig.device(usbID));
    rig.hw.device(usbID)->volume.clear(); // unreadable from now on: the stored 0.02 is used and raised
    rig.hw.device(builtinID)->volume.clear();
    c.setSelected({usbID, builtinID});
    c.activate();
    ASSERT_TRUE(c.isActive());
    EXPECT_EQ(c.volumes().value(usbID), 0.7f);
    EXPECT_EQ(c.volumes().value(builtinID), 1.0f);
}

TEST(Controller, ActivationFailures)
{
    {
        Rig rig;
        auto &c = rig.make();
        c.setSelected({});
        // Creation has already made calls, so the record is emptied first; an activation without a
        // selection must not add one.
        rig.hw.calls.clear();
        c.activate();
        EXPECT_FALSE(c.isActive());
        EXPECT_TRUE(rig.hw.calls.empty());
    }
    {
        Rig rig;
        auto &c = rig.make();
        c.setSelected({usbID});
        // Failures are set after make(), so they meet the activation and not the creation of the
        // controller.
        rig.hw.fail({Op::Create, {}, {}, {}, -50});
        // Captured closely around the call, because the text is compared whole, including the
        // status code and the line end.
        testing::internal::CaptureStdout();
        c.activate();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Orvalune: AudioHardwareCreateAggregateDevice failed (-50)\n");
        EXPECT_FALSE(c.isActive());
        EXPECT_EQ(rig.hw.defaultOutput, builtinID);
        EXPECT_EQ(c.statusMessage(), QStringLiteral("Multi-Output-Gerät konnte nicht erstellt werden."));
    }
    {
        Rig rig;
        auto &c = rig.make();
        c.setSelected({usbID});
        // The device is already built when the redirect fails, so it has to be destroyed again.
        // The single Destroy shows that this happens, and happens once.
        rig.hw.fail({Op::Set, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, {}, -1});
        c.activate();
        EXPECT_FALSE(c.isActive());
        EXPECT_TRUE(rig.hw.aggregates().empty()) << "the new device goes at once";
        EXPECT_EQ(rig.hw.callsOf(Op::Destroy).size(), 1u);
        EXPECT_EQ(c.statusMessage(), QStringLiteral("Audioausgabe konnte nicht umgeleitet werden."));
    }
    {
        // With the default output unreadable, deactivation only removes the device.
        Rig rig;
        auto &c = rig.make();
        c.setSelected({usbID});
        // The activation cannot learn which output was in use but goes on. There is then nothing
        // to put back, so deactivation must not write any default at all.
        rig.hw.fail({Op::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, {}, -1});
        c.activate();
        ASSERT_TRUE(c.isActive());
        rig.hw.calls.clear();
        c.deactivate();
        EXPECT_TRUE(rig.hw.callsOf(Op::Set).empty());
        EXPECT_TRUE(rig.hw.aggregates().empty());
    }
    {
        // Activating twice does not replace the running device or forget the output to restore.
        Rig rig;
        auto &c = rig.make();
        c.setSelected({usbID});
        c.activate();
        // By now the default is our own device. Reading it again as the output from before would
        // make the deactivation put back a device it is about to destroy.
        const auto first = rig.hw.aggregates();
        c.activate();
        EXPECT_EQ(rig.hw.aggregates(), first);
        c.deactivate();
        EXPECT_EQ(rig.hw.defaultOutput, builtinID);
    }
}

// Every signal the controller sends, in order; deviceChanged as "device N".
struct SignalLog {
    QStringList entries;
    // Receiver of all the connections. It is declared after the entries and so destroyed before
    // them, which cuts the connections before the list goes and keeps the lambdas from writing
    // into a dead log.
    QObject context;

    explicit SignalLog(MultiOutputController &c)
    {
        // These signals take no arguments and fit one pointer type. deviceChanged carries an ID
        // and is connected separately below.
        const std::pair<void (MultiOutputController::*)(), const char *> plain[] = {
            {&MultiOutputController::devicesChanged, "devices"},
            {&MultiOutputController::selectedChanged, "selected"},
            {&MultiOutputController::isActiveChanged, "active"},
            {&MultiOutputController::volumesChanged, "volumes"},
            {&MultiOutputController::delaysMsChanged, "delays"},
            {&MultiOutputController::activeZoneIDChanged, "zone"},
            {&MultiOutputController::statusMessageChanged, "status"},
            {&MultiOutputController::serverReachableChanged, "reachable"},
        };
        // The copy `name = name` is needed because a structured binding cannot be captured by its
        // plain name before C++20.
        for (const auto &[signal, name] : plain)
            QObject::connect(&c, signal, &context, [this, name = name] { entries << QLatin1String(name); });
        QObject::connect(&c, &MultiOutputController::deviceChanged, &context,
                         [this](AudioObjectID id) { entries << QStringLiteral("device %1").arg(id); });
    }
};

// Each step of one session, with the signals it must send: only values that changed are told,
// and a device's own change names that device, after the property's signal.
TEST(Controller, SignalsTellOnlyWhatChanged)
{
    Rig rig;
    auto &c = rig.make();
    SignalLog signalLog(c);
    // A reference, so that a step can itself empty the log after its preparations.
    QStringList &log = signalLog.entries;
    const Zone desk = zone(QStringLiteral("Schreibtisch"), {QStringLiteral("usb-speaker")});

    struct Step {
        const char *name;
        std::function<void()> action;
        QStringList expected;
    };
    const QString usb = QStringLiteral("device %1").arg(usbID);
    const QString headset = QStringLiteral("device %1").arg(headsetID);
    const QString builtin = QStringLiteral("device %1").arg(builtinID);
    // The steps form one session: each starts from the state the one before left, so they cannot
    // be reordered or run singly. An unlisted ID changes the selection, yet there is no listed
    // device to name, so "selected" stands alone.
    const std::vector<Step> steps = {
        {"refresh finding nothing new", [&] { c.refresh(); }, {}},
        {"tick", [&] { c.setDeviceSelected(usbID, true); }, {"selected", usb}},
        {"tick again", [&] { c.setDeviceSelected(usbID, true); }, {}},
        {"same selection", [&] { c.setSelected({usbID}); }, {}},
        // Devices are named in list order: by name, so the headset first.
        {"selection swapped", [&] { c.setSelected({headsetID}); }, {"selected", headset, usb}},
        {"unlisted ID ticked", [&] { c.setDeviceSelected(77, true); }, {"selected"}},
        {"unlisted ID unticked", [&] { c.setDeviceSelected(77, false); }, {"selected"}},
        {"same delay", [&] { c.setDelayMs(usbID, 0.0); }, {}},
        {"delay moved", [&] { c.setDelayMs(usbID, 12.5); }, {"delays", usb}},
        {"same delay map", [&] { c.setDelaysMs(c.delaysMs()); }, {}},
        {"delay map with two changes",
         [&] {
             // The speaker goes from 12.5 to 20 and the built-in output from 0 to 5. That is one
             // signal for the map, then one per device in list order, not in the order of the
             // assignments here.
             DelayMap next = c.delaysMs();
             next[usbID] = 20;
             next[builtinID] = 5;
             c.setDelaysMs(next);
         },
         {"delays", builtin, usb}},
        {"same volume", [&] { c.setVolume(c.volumes().value(usbID), rig.device(usbID)); }, {}},
        {"volume moved", [&] { c.setVolume(0.5f, rig.device(usbID)); }, {"volumes", usb}},
        // A device that comes back finds its entries: only the list changes.
        {"device leaves",
         [&] {
             rig.hw.removeDevice(builtinID);
             settle();
         },
         {"devices"}},
        {"device comes back",
         [&] {
             // The volume and delay entries outlive the device, including the 5 ms set above, so
             // neither map changes when it returns.
             rig.plugIn(builtinID);
             settle();
         },
         {"devices"}},
        {"new device",
         [&] {
             // An ID that has no entries yet gets them now, so both maps change. The new device
             // itself is not named by deviceChanged.
             rig.hw.addOutput(13, QStringLiteral("hdmi"), QStringLiteral("HDMI"), fourCC("hdmi"));
             settle();
         },
         {"devices", "volumes", "delays"}},
        {"selected device leaves",
         [&] {
             // The headset is still selected from the swap further up. It has left the list by the
             // time the selection is trimmed, so no deviceChanged names it.
             rig.hw.removeDevice(headsetID);
             settle();
         },
         {"devices", "selected"}},
        {"deactivate while inactive", [&] { c.deactivate(); }, {}},
        // The headset's near-silent volume is raised: one volume signal for the activation.
        {"zone activated",
         [&] {
             // Plugged in again, the headset is back at 0.03 and muted, so the activation raises
             // it and names it. The speaker stands at 0.5 from the earlier step and is not
             // touched.
             rig.plugIn(headsetID);
             settle();
             // Drops the signals of the headset's return, which are not what this step is about.
             log.clear();
             Zone both = desk;
             // A UID is added to a copy, so the zone used for the activation holds both members
             // while `desk` keeps its one.
             both.deviceUIDs << QStringLiteral("bt-headset");
             c.activateZone(both);
         },
         {"selected", headset, usb, "active", "volumes", headset, "status", "zone"}},
        {"activate while active", [&] { c.activate(); }, {}},
        {"deactivate", [&] { c.deactivate(); }, {"active", "zone", "status"}},
        {"server gone",
         [&] {
             rig.hw.setServerReachable(false);
             settle();
         },
         {"reachable"}},
    };
    // The lists are joined into one text, so a failure shows both sequences in full. An empty text
    // means no signal at all.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        log.clear();
        step.action();
        EXPECT_EQ(log.join(QStringLiteral(", ")).toStdString(), step.expected.join(QStringLiteral(", ")).toStdString());
    }
}

TEST(Controller, ZonesToggleAndSwitch)
{
    Rig rig;
    auto &c = rig.make();
    // "gone" is not listed. A zone is activated with the members that are there, so this one
    // selects the speaker alone.
    const Zone desk = zone(QStringLiteral("Schreibtisch"), {QStringLiteral("usb-speaker"), QStringLiteral("gone")});
    const Zone room = zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("builtin"), QStringLiteral("bt-headset")});
    // Neither UID matches: one is absent, and the other differs from the speaker's in case.
    const Zone absent = zone(QStringLiteral("Garten"), {QStringLiteral("gone"), QStringLiteral("USB-SPEAKER")});

    c.activateZone(desk);
    ASSERT_TRUE(c.isActive());
    EXPECT_EQ(c.selected(), DeviceIDSet{usbID});
    EXPECT_EQ(c.activeZoneID(), desk.id);

    c.activateZone(room);
    ASSERT_TRUE(c.isActive());
    EXPECT_EQ(c.selected(), (DeviceIDSet{builtinID, headsetID}));
    EXPECT_EQ(c.activeZoneID(), room.id);
    // The desk's device must be gone by now; two at once would mean the switch left the old one
    // behind.
    EXPECT_EQ(rig.hw.aggregates().size(), 1u);

    // Activating the running zone switches it off.
    c.activateZone(room);
    EXPECT_FALSE(c.isActive());
    EXPECT_EQ(c.activeZoneID(), std::nullopt);
    // The output from before the first zone, not the desk's device, although that one was the
    // default when the switch to the second zone began.
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
    EXPECT_TRUE(rig.hw.aggregates().empty());

    // A zone with no present device switches the running one off and leaves the selection.
    c.activateZone(desk);
    ASSERT_TRUE(c.isActive());
    c.activateZone(absent);
    EXPECT_FALSE(c.isActive());
    EXPECT_EQ(c.selected(), DeviceIDSet{usbID});
    EXPECT_EQ(c.activeZoneID(), std::nullopt);
    EXPECT_EQ(c.statusMessage(), QStringLiteral("Zone „Garten“: keine Geräte verfügbar."));
    EXPECT_TRUE(rig.hw.aggregates().empty());

    // A failed zone activation keeps the new selection and marks no zone.
    rig.hw.fail({Op::Create, {}, {}, {}, -1});
    // Takes the failure message off the test's output; the text is checked in the test of
    // activation failures.
    testing::internal::CaptureStdout();
    c.activateZone(room);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(c.isActive());
    EXPECT_EQ(c.selected(), (DeviceIDSet{builtinID, headsetID}));
    EXPECT_EQ(c.activeZoneID(), std::nullopt);
}

TEST(Controller, RebuildOnlyWhileActive)
{
    Rig rig;
    auto &c = rig.make();
    c.setSelected({usbID, headsetID});
    c.setDelayMs(usbID, 20);
    rig.hw.calls.clear();
    // Without a running output there is nothing to rebuild, even though a delay has just changed.
    c.rebuildAggregate();
    EXPECT_TRUE(rig.hw.calls.empty());

    c.activate();
    const auto first = rig.hw.aggregates();
    c.setDelayMs(headsetID, 100);
    c.rebuildAggregate();
    const auto second = rig.hw.aggregates();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first, second);
    EXPECT_EQ(rig.hw.defaultOutput, second[0]);
    // 100 ms is 4800 frames and 20 ms is 960 at 48000 frames a second.
    EXPECT_EQ(rig.hw.device(second[0])->description.value(QStringLiteral("subdevices")).toList(),
              (QVariantList{sub(QStringLiteral("bt-headset"), 1, 4800), sub(QStringLiteral("usb-speaker"), 0, 960)}));

    // A failed rebuild stays active with the sound on the output from before; deactivation still restores it.
    rig.hw.fail({Op::Create, {}, {}, {}, -1});
    testing::internal::CaptureStdout();
    c.rebuildAggregate();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(c.isActive());
    // The old device is taken down before the new one is created, so a failed creation leaves
    // none. The controller still counts as active and can be switched off properly.
    EXPECT_TRUE(rig.hw.aggregates().empty());
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
    // Moves the default away by hand. Without this it would already be the built-in output and the
    // last check would hold even if deactivation wrote nothing.
    rig.hw.defaultOutput = usbID;
    c.deactivate();
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
}

TEST(Controller, MemberUnpluggedWhileActive)
{
    Rig rig;
    auto &c = rig.make();
    c.setSelected({usbID, headsetID, builtinID});
    c.activate();
    const auto aggregate = rig.hw.aggregates();
    rig.hw.removeDevice(headsetID);
    settle();
    EXPECT_TRUE(c.isActive());
    // Losing a member does not lead to a rebuild: the combined device is still there under the
    // same ID, and only the selection is trimmed.
    EXPECT_EQ(rig.hw.aggregates(), aggregate);
    EXPECT_EQ(c.selected(), (DeviceIDSet{usbID, builtinID}));

    rig.hw.addOutput(headsetID, QStringLiteral("bt-headset"), QStringLiteral("BT-Kopfhörer"), fourCC("blue"));
    settle();
    EXPECT_EQ(c.selected(), (DeviceIDSet{usbID, builtinID})) << "a returning member is not picked up by itself";
    c.rebuildAggregate();
    const auto subs =
        rig.hw.device(rig.hw.aggregates().at(0))->description.value(QStringLiteral("subdevices")).toList();
    // A rebuild takes the current selection, so the headset stays out although it is listed again.
    EXPECT_EQ(subs.size(), 2);

    // Every member gone: still active, and deactivation still restores the old output.
    rig.hw.removeDevice(usbID);
    rig.hw.removeDevice(builtinID);
    // Stands for an output picked by the server, so that the restoring write can be seen.
    rig.hw.defaultOutput = headsetID;
    settle();
    EXPECT_TRUE(c.selected().isEmpty());
    // What keeps the output active is the combined device, which is still listed. The recovery
    // tests cover the case where it disappears itself.
    EXPECT_TRUE(c.isActive());
    // Listed again without a settle(): the controller's own list does not show the device yet, and
    // the default must come back to it all the same.
    rig.hw.addOutput(builtinID, QStringLiteral("builtin"), QStringLiteral("Eingebaut"));
    c.deactivate();
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
}

// Shutting down, when asked to or when the process ends, puts the previous output back and
// leaves no multi-output device, also one of our name that a crashed run left behind.
TEST(Controller, ShutDownRestoresAndClears)
{
    struct Case {
        const char *name;
        bool active;
        bool leftover;
        bool byTermination;
    };
    for (const Case k : {Case{"active, asked", true, false, false}, Case{"active, terminated", true, false, true},
                         Case{"leftover, asked", false, true, false}, Case{"leftover, terminated", false, true, true},
                         Case{"active with leftover, asked", true, true, false}}) {
        SCOPED_TRACE(k.name);
        Rig rig;
        auto &c = rig.make();
        c.setSelected({usbID});
        if (k.active) {
            c.activate();
            ASSERT_TRUE(c.isActive());
            // Makes sure the output really moved; otherwise finding the built-in output at the end
            // would prove nothing.
            ASSERT_NE(rig.hw.defaultOutput, builtinID);
        }
        // Added after make(), because creating the controller would already have cleared it.
        if (k.leftover)
            rig.hw.addOutput(98, OutputDevices::aggregateUID, QStringLiteral("stale"), fourCC("grup")).description = {
                {QStringLiteral("uid"), OutputDevices::aggregateUID}};
        if (k.byTermination)
            rig.termination.fire();
        else
            c.shutDown();
        EXPECT_FALSE(c.isActive());
        EXPECT_EQ(rig.hw.defaultOutput, builtinID);
        EXPECT_TRUE(rig.hw.aggregates().empty());
    }
    // Once the controller is gone its registrations find nothing to do.
    Rig rig;
    // The removed device and the termination below would reach a destroyed object if the
    // controller had left a listener or a termination handler registered.
    rig.make();
    rig.controller.reset();
    rig.hw.removeDevice(usbID);
    settle();
    rig.termination.fire();
}

// A hardware that answers late: every creation, default write and removal waits until the test
// lets it through, one at a time, in the order begun.
TEST(ControllerAnsweredLate, SwitchingOffOrQuittingAtAnyStepEndsOnTheOutputFromBefore)
{
    struct Case {
        const char *name;
        int stepsFirst; // 0: nothing built yet; 1: built, the default write waiting; 2: all done
        bool quit;
    };
    for (const Case k : {Case{"off before it is built", 0, false}, Case{"off while the default is written", 1, false},
                         Case{"off once it plays", 2, false}, Case{"quit before it is built", 0, true},
                         Case{"quit while the default is written", 1, true}}) {
        SCOPED_TRACE(k.name);
        Rig rig;
        auto &c = rig.make();
        // Set after make(), so that the work done on creation is not held back.
        rig.hw.deferBegun = true;
        c.setSelected({usbID, headsetID});
        c.beginActivate();
        // An activation begins two operations here: the creation, then the write of the default.
        // runBegun() returns how many it let through, so the comparison also shows that this many
        // were waiting.
        EXPECT_EQ(rig.hw.runBegun(k.stepsFirst), k.stepsFirst);
        // Built is not yet on: the output is on only once it is the default.
        EXPECT_EQ(c.isActivating(), k.stepsFirst < 2);
        EXPECT_EQ(c.isActive(), k.stepsFirst == 2);
        if (k.quit) {
            // No runBegun() follows on this path. A process that ends may get no further turn, so
            // quitting must finish the waiting operations by itself, as the count of 0 below
            // checks.
            rig.termination.fire();
        } else {
            c.deactivate();
            // Off is told at once, while the server still has operations waiting; these are let
            // through next.
            EXPECT_FALSE(c.isActive());
            rig.hw.runBegun();
        }
        EXPECT_EQ(rig.hw.begunWaiting(), 0);
        EXPECT_EQ(rig.hw.defaultOutput, builtinID);
        EXPECT_TRUE(rig.hw.aggregates().empty());
        EXPECT_FALSE(c.isActivating());
        EXPECT_FALSE(c.isActive());
        EXPECT_EQ(c.statusMessage(), std::nullopt);

        // Nothing of it holds up the next activation.
        rig.hw.deferBegun = false;
        // This also holds after the termination cases: the same controller can be activated again.
        c.activate();
        EXPECT_TRUE(c.isActive());
        ASSERT_EQ(rig.hw.aggregates().size(), 1u);
        EXPECT_EQ(rig.hw.defaultOutput, rig.hw.aggregates()[0]);
    }
}

TEST(ControllerAnsweredLate, SettledIsToldOnceTheServerHasAllThatWasAsked)
{
    Rig rig;
    auto &c = rig.make();
    rig.hw.deferBegun = true;
    QSignalSpy settled(&c, &MultiOutputController::settled);
    c.setSelected({usbID});

    c.beginActivate();
    rig.hw.runBegun(1);
    // Gives a signal sent too early the chance to arrive before the count is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.isSettling());
    EXPECT_EQ(settled.count(), 0);
    rig.hw.runBegun();
    EXPECT_FALSE(c.isSettling());
    // The state is read straight after the last operation, the signal after a turn of the loop, so
    // the signal may come through the event queue.
    QCoreApplication::processEvents();
    EXPECT_EQ(settled.count(), 1);

    // Off at once, settled once the output from before is back and the device gone.
    c.deactivate();
    EXPECT_FALSE(c.isActive());
    EXPECT_TRUE(c.isSettling());
    QCoreApplication::processEvents();
    EXPECT_EQ(settled.count(), 1);
    // Switching off takes two operations as well, the default and then the removal. After the
    // first one the device still exists, so this is not settled yet.
    rig.hw.runBegun(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.isSettling());
    EXPECT_EQ(settled.count(), 1);
    rig.hw.runBegun();
    QCoreApplication::processEvents();
    EXPECT_FALSE(c.isSettling());
    EXPECT_EQ(settled.count(), 2);
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
    EXPECT_TRUE(rig.hw.aggregates().empty());
}

TEST(ControllerAnsweredLate, ZoneSwitchedWhileTheLastOneStillGoesPutsTheFirstOutputBackAtTheEnd)
{
    Rig rig;
    auto &c = rig.make();
    rig.hw.deferBegun = true;
    const Zone desk = deskZone();
    const Zone room = zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("builtin"), QStringLiteral("bt-headset")});
    c.beginActivateZone(desk);
    rig.hw.runBegun();
    ASSERT_TRUE(c.isActive());

    // The default still reads as the desk's output while it is being put back.
    c.beginActivateZone(room);
    // Both calls come before the server has done anything of the switch. The later one wins: the
    // desk ends up active with a single device, and its being the zone of the start does not count
    // as switching it off.
    c.beginActivateZone(desk);
    EXPECT_TRUE(c.isActivating());
    rig.hw.runBegun();
    EXPECT_TRUE(c.isActive());
    EXPECT_EQ(c.activeZoneID(), desk.id);
    ASSERT_EQ(rig.hw.aggregates().size(), 1u);
    EXPECT_EQ(rig.hw.defaultOutput, rig.hw.aggregates()[0]);

    c.beginActivateZone(desk);
    rig.hw.runBegun();
    EXPECT_FALSE(c.isActive());
    // The test's point: an output noted during the switch would have been the desk's own device,
    // which no longer exists by now.
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
    EXPECT_TRUE(rig.hw.aggregates().empty());
}

TEST(ControllerAnsweredLate, RebuildsUnderWayEndWithTheLastDelaysOrNothingWhenSwitchedOff)
{
    Rig rig;
    auto &c = rig.make();
    c.setSelected({usbID, headsetID});
    c.activate();
    rig.hw.deferBegun = true;

    // A drag ended twice before the first rebuild is done: the second one builds after it.
    c.setDelayMs(usbID, 20);
    c.rebuildAggregate();
    c.setDelayMs(usbID, 40);
    c.rebuildAggregate();
    EXPECT_TRUE(c.isActive());
    // A rebuild keeps showing the output as on and is not reported as an activation.
    EXPECT_FALSE(c.isActivating());
    rig.hw.runBegun();
    ASSERT_EQ(rig.hw.aggregates().size(), 1u);
    EXPECT_EQ(rig.hw.defaultOutput, rig.hw.aggregates()[0]);
    // 40 ms is 1920 frames, from the second change; the 20 ms of the first must not survive in the
    // device that remains.
    EXPECT_EQ(rig.hw.device(rig.hw.aggregates()[0])->description.value(QStringLiteral("subdevices")).toList(),
              (QVariantList{sub(QStringLiteral("bt-headset"), 1, 8640), sub(QStringLiteral("usb-speaker"), 0, 1920)}));
    EXPECT_EQ(c.statusMessage(), QStringLiteral("Aktiv – Ton spielt auf 2 Geräten."));

    // Switched off at any step of a rebuild: the output from before, and no device.
    for (int steps = 0; steps < 4; ++steps) {
        SCOPED_TRACE(steps);
        // On the first pass the output is already on and this does nothing. Later passes start
        // switched off, and although deferBegun is still set the output is on when the call
        // returns, unlike with beginActivate().
        c.activate();
        ASSERT_TRUE(c.isActive());
        c.rebuildAggregate();
        // Lets through 0 to 3 operations of the rebuild, so the deactivation meets it at a
        // different stage on each pass.
        rig.hw.runBegun(steps);
        c.deactivate();
        rig.hw.runBegun();
        EXPECT_FALSE(c.isActive());
        EXPECT_EQ(rig.hw.defaultOutput, builtinID);
        EXPECT_TRUE(rig.hw.aggregates().empty());
    }
}

TEST(Controller, ReleaseOffTheMainThreadHappensOnIt)
{
    Rig rig;
    std::shared_ptr<MultiOutputController> shared(new MultiOutputController(rig.hw, rig.termination),
                                                  MainThreadDeleter{});
    // QPointer becomes null when the object is destroyed, so it observes the deletion without
    // keeping the controller alive.
    QPointer<MultiOutputController> watch(shared.get());
    // The pointer is moved into the thread, so the last reference is dropped there. join() makes
    // sure this has happened before the check below.
    std::thread([moved = std::move(shared)]() mutable { moved.reset(); }).join();
    EXPECT_FALSE(watch.isNull()) << "not deleted on the worker thread";
    // Runs the deletion handed over to this thread. It must also happen before the Rig goes,
    // because the controller was built on its hardware.
    QCoreApplication::processEvents();
    EXPECT_TRUE(watch.isNull());
}

TEST(ControllerRecovery, ServerRestartRebuildsTheSameOutput)
{
    struct Case {
        const char *name;
        std::vector<std::vector<AudioObjectID>> returns; // listed again in turns, one refresh apart
        DeviceIDSet members;
        QVariantList subdevices;
    };
    const Case cases[] = {
        {"all at once",
         {{usbID, headsetID, builtinID}},
         {usbID, headsetID},
         {sub(QStringLiteral("bt-headset"), 1, 8640), sub(QStringLiteral("usb-speaker"), 0)}},
        // The headset alone is its own clock.
        {"another output first, then one member",
         {{builtinID}, {headsetID}},
         {headsetID},
         {sub(QStringLiteral("bt-headset"), 0, 8640)}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        auto &c = rig.make();
        const Zone desk = deskZone();
        c.activateZone(desk);
        ASSERT_TRUE(c.isActive());
        // A copy, since the device it belongs to is about to disappear.
        const QVariantMap before = rig.hw.device(rig.hw.aggregates().at(0))->description;
        // Set up after the activation, so the count covers the restart alone.
        QSignalSpy active(&c, &MultiOutputController::isActiveChanged);

        rig.serverGone();
        settle();
        EXPECT_TRUE(c.isActive());
        // The selection empties with the list, so the members to wait for cannot be taken from it.
        // The zone stays marked during the wait.
        EXPECT_TRUE(c.selected().isEmpty());
        EXPECT_EQ(c.activeZoneID(), desk.id);
        EXPECT_EQ(c.statusMessage(), waitingMessage);

        for (std::size_t turn = 0; turn < k.returns.size(); ++turn) {
            for (AudioObjectID id : k.returns[turn])
                rig.plugIn(id);
            // In the first case this is the speaker. The restored default is still expected to be
            // the built-in output, which shows that the output noted before the restart is kept.
            if (turn == 0) // the restarted server picks a default of its own
                rig.hw.defaultOutput = k.returns[0][0];
            settle();
            if (turn + 1 < k.returns.size()) {
                EXPECT_TRUE(rig.hw.aggregates().empty()) << "no member back yet";
                EXPECT_EQ(c.statusMessage(), waitingMessage);
            }
        }

        const auto aggregates = rig.hw.aggregates();
        ASSERT_EQ(aggregates.size(), 1u);
        const QVariantMap &after = rig.hw.device(aggregates[0])->description;
        EXPECT_EQ(after.value(QStringLiteral("subdevices")).toList(), k.subdevices);
        // With both members back the new description must equal the old one entirely, not just in
        // its members.
        if (k.members.size() == 2) {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(rig.hw.defaultOutput, aggregates[0]);
        EXPECT_TRUE(c.isActive());
        EXPECT_EQ(active.count(), 0) << "never shown inactive on the way";
        EXPECT_EQ(c.activeZoneID(), desk.id);
        EXPECT_EQ(c.selected(), k.members);
        // plugIn() lists the headset muted at 0.03 again, so the rebuild has to make the members
        // audible just as an activation does.
        EXPECT_EQ(rig.hw.device(headsetID)->mute->value, 0);
        EXPECT_EQ(rig.hw.device(headsetID)->volume[0].value, 0.7f);
        EXPECT_EQ(c.statusMessage(), QStringLiteral("Aktiv – Ton spielt auf %1 Geräten.").arg(k.members.size()));

        // Another restart right away is rebuilt too: the server went, nobody removed the device.
        rig.serverGone();
        settle();
        for (AudioObjectID id : {usbID, headsetID, builtinID})
            rig.plugIn(id);
        settle();
        ASSERT_EQ(rig.hw.aggregates().size(), 1u);
        EXPECT_EQ(rig.hw.defaultOutput, rig.hw.aggregates()[0]);
        EXPECT_TRUE(c.isActive());

        c.deactivate();
        EXPECT_EQ(rig.hw.defaultOutput, builtinID) << "the output from before the first activation";
        EXPECT_TRUE(rig.hw.aggregates().empty());
    }
}

TEST(ControllerRecovery, ServerAwayPastTheBoundEndsTheOutput)
{
    for (const bool previousBack : {false, true}) {
        SCOPED_TRACE(previousBack ? "server back without the members" : "server away");
        Rig rig;
        auto &c = rig.make();
        // Set before the devices go, since the bound applies to the wait that their loss begins.
        c.setRecoveryBound(0ms);
        c.activateZone(deskZone());
        ASSERT_TRUE(c.isActive());
        rig.serverGone();
        if (previousBack)
            rig.plugIn(builtinID);

        ASSERT_TRUE(pumpUntil([&] { return !c.isActive(); }));
        EXPECT_EQ(c.activeZoneID(), std::nullopt);
        EXPECT_EQ(c.statusMessage(), QStringLiteral("Multi-Output-Gerät ist verschwunden; Ausgabe wurde beendet."));
        // serverGone() left the default at 0 and plugIn() does not change it, so the built-in
        // output here was written by the controller. With no device back there is nothing to
        // write.
        EXPECT_EQ(rig.hw.defaultOutput, previousBack ? builtinID : 0);

        // Members that come back later find the output ended.
        rig.plugIn(usbID);
        rig.plugIn(headsetID);
        settle();
        EXPECT_FALSE(c.isActive());
        EXPECT_TRUE(rig.hw.aggregates().empty());
    }
}

TEST(ControllerRecovery, DeactivationOrQuitDuringTheWaitEndsIt)
{
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "deactivate");
        Rig rig;
        auto &c = rig.make();
        c.setRecoveryBound(0ms);
        c.activateZone(deskZone());
        rig.serverGone();
        rig.plugIn(builtinID);
        c.refresh(); // the wait begins; its bound would pass at the next turn of the event loop
        ASSERT_TRUE(c.isActive());
        ASSERT_EQ(c.statusMessage(), waitingMessage);

        if (quit)
            rig.termination.fire();
        else
            c.deactivate();
        EXPECT_FALSE(c.isActive());
        EXPECT_EQ(c.activeZoneID(), std::nullopt);
        EXPECT_EQ(rig.hw.defaultOutput, builtinID);

        // Neither the bound nor a returning member brings the wait back.
        rig.plugIn(usbID);
        // The speaker belongs to the zone. During a wait its return would lead to a rebuild, so
        // this shows that the wait has really ended.
        settle();
        pumpUntil([] { return false; });
        EXPECT_EQ(c.statusMessage(), std::nullopt);
        // The single creation is the one from activating the zone.
        EXPECT_EQ(rig.hw.callsOf(Op::Create).size(), 1u);
        EXPECT_TRUE(rig.hw.aggregates().empty());
    }
}

TEST(ControllerRecovery, DeviceRemovedByOthersIsRebuiltOncePerBound)
{
    for (const bool boundPasses : {false, true}) {
        SCOPED_TRACE(boundPasses ? "removed again after the bound" : "removed again at once");
        Rig rig;
        auto &c = rig.make();
        if (boundPasses)
            c.setRecoveryBound(0ms);
        c.setSelected({usbID, headsetID});
        c.activate();
        const auto first = rig.hw.aggregates();
        ASSERT_EQ(first.size(), 1u);
        // Removes only the combined device; the members stay listed. The default moves to the
        // speaker so that a later write by the controller can be seen.
        auto removeOurs = [&rig] {
            rig.hw.removeDevice(rig.hw.aggregates().at(0));
            rig.hw.defaultOutput = usbID;
        };

        removeOurs();
        settle();
        const auto second = rig.hw.aggregates();
        ASSERT_EQ(second.size(), 1u);
        EXPECT_NE(second, first);
        EXPECT_EQ(rig.hw.defaultOutput, second[0]);
        EXPECT_TRUE(c.isActive());
        EXPECT_EQ(c.selected(), (DeviceIDSet{usbID, headsetID}));
        // Lets the bound pass between the two removals, so the second one counts as a new event
        // instead of a repetition.
        if (boundPasses)
            pumpUntil([] { return false; });

        removeOurs();
        settle();
        // Further turns, so that a rebuild that should not come would have time to show itself.
        settle();
        if (boundPasses) {
            EXPECT_TRUE(c.isActive());
            ASSERT_EQ(rig.hw.aggregates().size(), 1u);
            EXPECT_EQ(rig.hw.defaultOutput, rig.hw.aggregates()[0]);
            continue;
        }
        EXPECT_FALSE(c.isActive());
        EXPECT_EQ(c.statusMessage(),
                  QStringLiteral("Multi-Output-Gerät wurde erneut entfernt; Ausgabe wurde beendet."));
        // The built-in output from before the activation, not the speaker that became the default
        // when the device was removed.
        EXPECT_EQ(rig.hw.defaultOutput, builtinID);
        EXPECT_TRUE(rig.hw.aggregates().empty());
        // The activation and one rebuild; the second removal leads to no third creation.
        EXPECT_EQ(rig.hw.callsOf(Op::Create).size(), 2u);
    }
}

TEST(ControllerRecovery, FailedRebuildEndsTheOutput)
{
    struct Case {
        const char *name;
        SimulatedHardware::Failure failure;
        // The speaker is the default when the rebuild starts. If only the creation fails, the
        // built-in output can be written back. If the write of the default fails, restoring fails
        // on the same write and the speaker stays.
        AudioObjectID defaultAfter; // a failing redirect cannot restore either
    };
    const Case cases[] = {
        {"not created", {Op::Create, {}, {}, {}, -1}, builtinID},
        {"not redirected",
         {Op::Set, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, {}, -1},
         usbID},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        auto &c = rig.make();
        c.activateZone(deskZone());
        ASSERT_TRUE(c.isActive());
        rig.serverGone();
        settle();
        // Set after the first activation and the loss of the devices, so that it meets nothing but
        // the rebuild.
        rig.hw.fail(k.failure);
        for (AudioObjectID id : {usbID, headsetID, builtinID})
            rig.plugIn(id);
        rig.hw.defaultOutput = usbID;
        testing::internal::CaptureStdout();
        settle();
        testing::internal::GetCapturedStdout();

        EXPECT_FALSE(c.isActive());
        EXPECT_EQ(c.activeZoneID(), std::nullopt);
        EXPECT_EQ(c.statusMessage(),
                  QStringLiteral("Multi-Output-Gerät konnte nicht neu erstellt werden; Ausgabe wurde beendet."));
        EXPECT_TRUE(rig.hw.aggregates().empty());
        EXPECT_EQ(rig.hw.defaultOutput, k.defaultAfter);
    }
}

TEST(Controller, StatusSaysWhatTheLastActionCameToUntilTheNext)
{
    Rig rig;
    auto &c = rig.make();
    // A missing message turns into an empty text here, so where it matters that there is none, the
    // tests compare with nullopt directly.
    auto status = [&c] { return std::pair(c.statusMessage().value_or(QString()), c.statusIsProblem()); };
    c.setSelected({usbID, headsetID});
    rig.hw.fail({Op::Create, {}, {}, {}, -1});
    testing::internal::CaptureStdout();
    c.activate();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status(), std::pair(QStringLiteral("Multi-Output-Gerät konnte nicht erstellt werden."), true));

    // Ticking a device is the next action.
    QSignalSpy changed(&c, &MultiOutputController::statusMessageChanged);
    c.setDeviceSelected(builtinID, true);
    EXPECT_EQ(c.statusMessage(), std::nullopt);
    EXPECT_FALSE(c.statusIsProblem());
    EXPECT_EQ(changed.count(), 1);

    // A member the server did not take in is named; the others play.
    rig.hw.clearFailures();
    rig.hw.membersLeftOut = {QStringLiteral("bt-headset")};
    c.activate();
    ASSERT_TRUE(c.isActive());
    // Three devices are selected and one is left out, so the text counts 2. The output is on and
    // the status is still marked as a problem.
    EXPECT_EQ(status(),
              std::pair(QStringLiteral("Aktiv – Ton spielt auf 2 Geräten. Vom Soundserver nicht "
                                       "eingebunden: „BT-Kopfhörer“."),
                        true));

    rig.hw.membersLeftOut.clear();
    c.rebuildAggregate();
    EXPECT_EQ(status(), std::pair(QStringLiteral("Aktiv – Ton spielt auf 3 Geräten."), false));

    rig.hw.fail({Op::Create, {}, {}, {}, -1});
    testing::internal::CaptureStdout();
    c.rebuildAggregate();
    testing::internal::GetCapturedStdout();
    // Unlike a failed activation, a failed rebuild leaves the output on and has a message of its
    // own.
    EXPECT_TRUE(c.isActive());
    EXPECT_EQ(status(), std::pair(QStringLiteral("Multi-Output-Gerät konnte nicht neu erstellt werden."), true));

    c.deactivate();
    EXPECT_EQ(c.statusMessage(), std::nullopt);
    EXPECT_FALSE(c.statusIsProblem());
}

TEST(Controller, ServerReachabilityFollowsTheHardware)
{
    struct Case {
        const char *name;
        bool reachable;
        std::optional<OSStatus> readFails;
        bool expected;
    };
    const Case cases[] = {
        {"reachable", true, {}, true},
        {"unreachable", false, {}, false},
        {"not running", true, kAudioHardwareNotRunningError, false},
        // A hardware without the property has no server to lose.
        {"unknown property", false, kAudioHardwareUnknownPropertyError, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        // Set before make(), because reachability is already read while the controller is being
        // created.
        rig.hw.setServerReachable(k.reachable);
        if (k.readFails)
            rig.hw.fail({Op::Get, kAudioObjectSystemObject, kAudioHardwarePropertyServerIsReachable, {}, *k.readFails});
        EXPECT_EQ(rig.make().serverReachable(), k.expected);
    }

    // The server goes away and comes back; the controller follows by itself.
    Rig rig;
    auto &c = rig.make();
    QSignalSpy reachability(&c, &MultiOutputController::serverReachableChanged);
    rig.hw.setServerReachable(false);
    rig.serverGone();
    settle();
    EXPECT_FALSE(c.serverReachable());
    EXPECT_TRUE(c.devices().isEmpty());
    // At least one: the check does not depend on how many steps the change is told in.
    EXPECT_GE(reachability.count(), 1);

    // A refresh reads the reachability once, so the number of these reads stands for the number of
    // refreshes.
    const int refreshesBefore = int(rig.hw.callsOf(Op::Get, kAudioHardwarePropertyServerIsReachable).size());
    rig.hw.setServerReachable(true);
    for (AudioObjectID id : {usbID, headsetID, builtinID})
        rig.plugIn(id);
    // Four changes have piled up by now, the reachability and three devices. They must end in a
    // single refresh, which the count below checks.
    settle();
    EXPECT_TRUE(c.serverReachable());
    EXPECT_EQ(c.devices().size(), 3);
    // One burst of notifications, one refresh.
    EXPECT_EQ(int(rig.hw.callsOf(Op::Get, kAudioHardwarePropertyServerIsReachable).size()), refreshesBefore + 1);
}

// What the user chose in one run is where the next run starts, for each device by its UID.
TEST(ControllerMemory, CommittedChoicesAreTheNextRunsStart)
{
    // Declared outside both runs, so what the first one writes is there for the second.
    MemoryPreferences preferences;
    const QString key = DeviceMemory::key;
    {
        Rig rig;
        auto &c = rig.make(preferences);
        // A drag: every step holds in the run, only its end is written.
        for (double ms : {5.0, 10.0, 60.0, 120.0})
            c.setDelayMs(usbID, ms);
        // Setting a value writes nothing by itself; the count moves with the commits: 1 and 2 for
        // the two delays, 3 for the volume.
        EXPECT_EQ(preferences.writes(key), 0);
        c.commitDelay(usbID);
        EXPECT_EQ(preferences.writes(key), 1);
        c.setDelayMs(headsetID, 40);
        c.commitDelay(headsetID);
        for (float volume : {0.5f, 0.55f, 0.6f})
            c.setVolume(volume, rig.device(usbID));
        EXPECT_EQ(preferences.writes(key), 2);
        c.commitVolume(usbID);
        EXPECT_EQ(preferences.writes(key), 3);
        // Never committed: not kept.
        c.setDelayMs(builtinID, 75);
    }

    // The next start: the speaker is back at the level it had before the user's choice.
    Rig rig;
    // The new Rig has the speaker at 0.4 again, so the 0.6 in the hardware below can only come
    // from the stored choice being written to it.
    auto &c = rig.make(preferences);
    EXPECT_EQ(c.delaysMs().value(usbID), 120.0);
    EXPECT_EQ(c.delaysMs().value(headsetID), 40.0) << "the choice, not the wireless default";
    EXPECT_EQ(c.delaysMs().value(builtinID), 0.0);
    EXPECT_EQ(c.volumes().value(usbID), 0.6f);
    EXPECT_EQ(float(rig.hw.device(usbID)->volume[0].value), 0.6f);
    EXPECT_EQ(c.volumes().value(headsetID), 0.03f) << "no choice, no write";
    // Without a stored volume nothing is written to the headset, so its mute is untouched as well.
    EXPECT_EQ(rig.hw.device(headsetID)->mute->value, 1);

    c.setSelected({usbID, headsetID});
    c.activate();
    ASSERT_EQ(rig.hw.aggregates().size(), 1u);
    // The stored delays reach the device: 40 ms is 1920 frames and 120 ms is 5760.
    EXPECT_EQ(rig.hw.device(rig.hw.aggregates()[0])->description.value(QStringLiteral("subdevices")).toList(),
              (QVariantList{sub(QStringLiteral("bt-headset"), 1, 1920), sub(QStringLiteral("usb-speaker"), 0, 5760)}));
    c.deactivate();

    // Plugged in again under a number of its own, as a backend that counts anew would list it;
    // a device never seen starts with its kind's default.
    rig.hw.removeDevice(usbID);
    settle();
    // Within a run the values are held by ID, and 31 has none yet. The stored choice is found by
    // the UID, which is the same as before.
    rig.hw.addOutput(31, QStringLiteral("usb-speaker"), QStringLiteral("USB-Lautsprecher"), fourCC("usb "));
    rig.hw.addOutput(32, QStringLiteral("bt-other"), QStringLiteral("BT-Box"), fourCC("blue"));
    settle();
    EXPECT_EQ(c.delaysMs().value(31), 120.0);
    EXPECT_EQ(c.volumes().value(31), 0.6f);
    EXPECT_EQ(c.delaysMs().value(32), 180.0);
    EXPECT_EQ(preferences.writes(key), 3) << "starting with a choice is no new choice";
}
