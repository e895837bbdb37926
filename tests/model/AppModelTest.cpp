/*
 * Drives an application model over simulated hardware and a fake hot key port, and checks what it
 * registers, which zone a key press switches, and what outlives it. The tests save their zones
 * first, because the model reads them and registers their keys while it is constructed. They then
 * fire ids through the port and read the outcome from the controller and the hardware. Two further
 * tests share one helper that sets a device delay, destroys the model and builds a second one,
 * once over the rig's preferences and once over a settings file.
 */
#include "model/AppModel.h"
#include "hotkeys/HotKeyCenter.h"
#include "platform/preferences/SettingsPreferences.h"

#include "FakeHotKeyPort.h"
#include "ModelRig.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace hal;

namespace {

constexpr std::uint32_t space = 49, up = 126;
constexpr std::uint32_t controlOption = 0x1800, commandShift = 0x0300;

// The model builds its own controller and store over the rig's hardware and preferences.
struct AppModelRig : ModelRig {
    // Declaration order matters: the hot key center holds the port's address, and the model holds
    // the center. Members are destroyed in reverse, so the model goes first while both are still
    // there.
    FakeHotKeyPort port;
    HotKeyCenter hotKeys{&port};
    std::unique_ptr<AppModel> model;

    AppModel &make()
    {
        // The new model is complete before the assignment destroys a previous one, so a second
        // make() would have two models share the port for a moment.
        model = std::make_unique<AppModel>(hw, termination, preferences, hotKeys);
        return *model;
    }

    // Presses the combination as the platform would: through the id it was last registered under.
    void press(std::uint32_t keyCode, std::uint32_t modifiers)
    {
        // Newest first: registering again gives a fresh id but keeps the old record in the list,
        // so a search from the front would press an id that has since been replaced.
        for (auto it = port.registerCalls.rbegin(); it != port.registerCalls.rend(); ++it) {
            if (it->keyCode == keyCode && it->modifiers == modifiers) {
                port.press(it->hotKeyID.id);
                return;
            }
        }
        // Ends only press(). The calling test is marked as failed but runs on to its next check.
        FAIL() << "combination never registered";
    }
};

Zone zoneWithKey(const QString &name, const QStringList &uids, std::optional<HotKeyCombo> key)
{
    Zone zone(name, uids);
    zone.hotKey = std::move(key);
    return zone;
}

// A delay chosen in one run of the model, then the model quit and built again over the preferences
// `reopen` gives: the device shows the delay and an activation builds it in.
void delayOutlivesTheModel(AppModelRig &rig, Preferences &first, const std::function<Preferences &()> &reopen)
{
    {
        // The inner block destroys the first model before reopen() runs. With the settings file,
        // reopen() replaces the very object this model refers to.
        AppModel model(rig.hw, rig.termination, first, rig.hotKeys);
        // Three values in a row and a single commit: the last one, 95, has to come back.
        for (double ms : {50.0, 90.0, 95.0})
            model.controller().setDelayMs(ModelRig::usbID, ms);
        model.controller().commitDelay(ModelRig::usbID);
    }
    AppModel model(rig.hw, rig.termination, reopen(), rig.hotKeys);
    auto &c = model.controller();
    EXPECT_EQ(c.delaysMs().value(ModelRig::usbID), 95.0);
    // value() gives 0 for an absent entry too, so this holds whether or not a zero was stored for
    // the TV.
    EXPECT_EQ(c.delaysMs().value(ModelRig::tvID), 0.0);
    c.setSelected({ModelRig::usbID, ModelRig::tvID});
    c.activate();
    ASSERT_EQ(rig.hw.aggregates().size(), 1u);
    const QVariantList members =
        rig.hw.device(rig.hw.aggregates()[0])->description.value(QStringLiteral("subdevices")).toList();
    ASSERT_EQ(members.size(), 2);
    // Members are told apart by uid, so their order does not matter. The delay is expected in
    // frames, 95 × 48 = 4560, and a device without delay carries no such key at all, not a zero.
    for (const QVariant &member : members) {
        const QVariantMap m = member.toMap();
        if (m.value(QStringLiteral("uid")) == QStringLiteral("usb"))
            EXPECT_EQ(m.value(QStringLiteral("latency-out")).toLongLong(), 4560) << "95 ms at 48 kHz";
        else
            EXPECT_FALSE(m.contains(QStringLiteral("latency-out")));
    }
    c.deactivate();
}

const HotKeyCombo ctrlOptSpace{space, controlOption, QStringLiteral("⌃⌥Space")};
const HotKeyCombo cmdShiftUp{up, commandShift, QStringLiteral("⇧⌘↑")};

} // namespace

TEST(AppModel, StartRegistersSavedHotKeysBeforeReturning)
{
    AppModelRig rig;
    rig.saveZones({zoneWithKey(QStringLiteral("A"), {QStringLiteral("usb")}, ctrlOptSpace),
                   zoneWithKey(QStringLiteral("B"), {QStringLiteral("hdmi")}, std::nullopt)});
    rig.make();
    // Two zones, but B has no key, so there is one registration.
    ASSERT_EQ(rig.port.registerCalls.size(), 1u);
    EXPECT_EQ(rig.port.registerCalls[0].keyCode, space);
    EXPECT_EQ(rig.port.registerCalls[0].modifiers, controlOption);
    EXPECT_EQ(rig.port.registerCalls[0].hotKeyID.signature, 0x4F52564Cu);

    AppModelRig empty;
    empty.make();
    EXPECT_TRUE(empty.port.registerCalls.empty());
    // Without a key to register, nothing is installed at the port either.
    EXPECT_EQ(empty.port.installCount, 0);
}

TEST(AppModel, HotKeysToggleAndSwitchZones)
{
    AppModelRig rig;
    const Zone a = zoneWithKey(QStringLiteral("A"), {QStringLiteral("usb")}, ctrlOptSpace);
    const Zone b = zoneWithKey(QStringLiteral("B"), {QStringLiteral("hdmi"), QStringLiteral("builtin")}, cmdShiftUp);
    rig.saveZones({a, b});
    auto &model = rig.make();
    auto &c = model.controller();

    rig.press(space, controlOption);
    ASSERT_TRUE(c.isActive());
    EXPECT_EQ(c.activeZoneID(), a.id);
    EXPECT_EQ(c.selectedUIDs(), QStringList{QStringLiteral("usb")});

    // Pressed while A still plays: the key of another zone switches over directly, without an off
    // in between.
    rig.press(up, commandShift);
    ASSERT_TRUE(c.isActive());
    EXPECT_EQ(c.activeZoneID(), b.id);

    // The key of the zone that plays turns it off, which also removes the aggregate.
    rig.press(up, commandShift);
    EXPECT_FALSE(c.isActive());
    EXPECT_EQ(rig.hw.defaultOutput, 12u);
    EXPECT_TRUE(rig.hw.aggregates().empty());

    // The action finds the zone as it is stored now, not as it was registered.
    model.zones().setDevices({QStringLiteral("hdmi")}, a);
    rig.press(space, controlOption);
    EXPECT_EQ(c.selectedUIDs(), QStringList{QStringLiteral("hdmi")});
}

TEST(AppModel, EveryChangeReRegistersWithFreshIds)
{
    AppModelRig rig;
    const Zone a = zoneWithKey(QStringLiteral("A"), {QStringLiteral("usb")}, ctrlOptSpace);
    rig.saveZones({a});
    auto &model = rig.make();
    ASSERT_EQ(rig.port.registerCalls.size(), 1u);

    // The new zone has no key, yet the change makes the model drop A's registration and make it
    // again, hence two register calls and one unregister call.
    model.zones().add(QStringLiteral("C"), {QStringLiteral("hdmi")});
    ASSERT_EQ(rig.port.registerCalls.size(), 2u);
    EXPECT_EQ(rig.port.unregisterCalls.size(), 1u);
    EXPECT_GT(rig.port.registerCalls[1].hotKeyID.id, rig.port.registerCalls[0].hotKeyID.id);

    const std::uint32_t oldID = rig.port.registerCalls[1].hotKeyID.id;
    model.zones().remove(a);
    EXPECT_EQ(rig.port.liveCount(), 0u);
    // A press that arrives late, carrying an id no longer registered, must not start the removed
    // zone.
    rig.port.press(oldID);
    EXPECT_FALSE(model.controller().isActive());
}

TEST(AppModel, SameCombinationTwiceOnlyTheAcceptedOneFires)
{
    AppModelRig rig;
    const Zone a = zoneWithKey(QStringLiteral("A"), {QStringLiteral("usb")}, ctrlOptSpace);
    const Zone b = zoneWithKey(QStringLiteral("B"), {QStringLiteral("hdmi")}, ctrlOptSpace);
    rig.saveZones({a, b});
    // Has to be set before make(), which already registers both keys.
    rig.port.refuseHeld = true;
    auto &model = rig.make();
    // The port records refused attempts as well, so index 1 is B's refused registration and index
    // 0 is A's accepted one.
    ASSERT_EQ(rig.port.registerCalls.size(), 2u);
    rig.port.press(rig.port.registerCalls[0].hotKeyID.id);
    EXPECT_EQ(model.controller().activeZoneID(), a.id);
    rig.port.press(rig.port.registerCalls[1].hotKeyID.id);
    EXPECT_EQ(model.controller().activeZoneID(), a.id) << "the refused registration runs nothing";
}

TEST(AppModel, ActionsOutliveTheModelHarmlessly)
{
    AppModelRig rig;
    rig.saveZones({zoneWithKey(QStringLiteral("A"), {QStringLiteral("usb")}, ctrlOptSpace)});
    rig.make();
    const std::uint32_t id = rig.port.registerCalls.back().hotKeyID.id;
    // The port and the center live on in the rig, so the press below reaches them with no model
    // behind it.
    rig.model.reset();
    rig.port.press(id);
    EXPECT_TRUE(rig.hw.aggregates().empty());
}

// A list saved with two zones under one id: each zone's hot key switches that zone.
TEST(AppModel, ZonesSavedUnderOneIdEachAnswerTheirOwnHotKey)
{
    AppModelRig rig;
    const Zone a = zoneWithKey(QStringLiteral("A"), {QStringLiteral("usb")}, ctrlOptSpace);
    Zone twin = zoneWithKey(QStringLiteral("B"), {QStringLiteral("hdmi")}, cmdShiftUp);
    twin.id = a.id;
    rig.saveZones({a, twin});
    auto &model = rig.make();
    auto &c = model.controller();

    rig.press(up, commandShift);
    ASSERT_TRUE(c.isActive());
    EXPECT_EQ(c.selectedUIDs(), QStringList{QStringLiteral("hdmi")});
    // Loading leaves the first zone its id and gives the second a new one; with a shared id the
    // two could not be told apart here.
    EXPECT_EQ(c.activeZoneID(), model.zones().zones().at(1).id);
    EXPECT_NE(c.activeZoneID(), a.id);

    rig.press(space, controlOption);
    EXPECT_EQ(c.selectedUIDs(), QStringList{QStringLiteral("usb")});
    EXPECT_EQ(c.activeZoneID(), a.id);
}

TEST(AppModel, DelayChosenBeforeARestartIsShownAndUsed)
{
    AppModelRig rig;
    // Hands back the same preferences object, so the second model reads what the first one stored
    // there.
    delayOutlivesTheModel(rig, rig.preferences, [&]() -> Preferences & { return rig.preferences; });
}

TEST(AppModel, DelayChosenBeforeARestartComesBackFromTheSettingsFile)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Only this test opens the default location, and QSettings reads the variables when it
    // first does so in the process.
    setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
    // With this variable unset the settings path falls back to .config below HOME, which now is
    // the temporary directory.
    unsetenv("XDG_CONFIG_HOME");
    const QString file = home.filePath(QStringLiteral(".config/Orvalune/Orvalune.conf"));

    AppModelRig rig;
    // An optional, so that the object can be destroyed and constructed anew in place while the
    // first model is gone.
    std::optional<SettingsPreferences> preferences(std::in_place);
    // An assertion, because it must stop the test before the helper writes anything.
    ASSERT_EQ(preferences->fileName(), file) << "must never touch the real configuration";
    delayOutlivesTheModel(rig, *preferences, [&]() -> Preferences & {
        // Destroys the old object before constructing the new one, so nothing held in the old one
        // can carry the delay over.
        preferences.emplace();
        return *preferences;
    });
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Looks only for the key, as proof that the delay reached the disk; its value was checked
    // through the second model.
    EXPECT_TRUE(written.readAll().contains("orvalune.devices.v1="));
}
