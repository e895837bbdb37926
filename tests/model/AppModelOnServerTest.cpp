// The model over a real sound server whose first listing comes after the model is built, as in
// the program, where the window opens before the server has answered.
#include "model/AppModel.h"

#include "audio/DeviceMemory.h"
#include "audio/OutputDevices.h"
#include "hotkeys/HotKeyCenter.h"
#include "platform/hardware/PulseAudioHardware.h"
#include "zones/Zone.h"

#include "DirectTermination.h"
#include "FakeHotKeyPort.h"
#include "HardwareTestSupport.h"
#include "MemoryPreferences.h"

#include <gtest/gtest.h>

namespace {

// Adds nothing to its base; the separate name lets the instantiation at the end bind these tests
// to the two sound servers.
class AppModelOnServer : public OnBothServers {};

} // namespace

TEST_P(AppModelOnServer, AZoneSwitchedBeforeTheFirstListingPlaysOnceTheServerAnswersWithItsRememberedDelay)
{
    // The default sink starts on the device outside the zone, so the last check can tell a
    // restored default from one left on the zone's device or the aggregate.
    PulseFixture pulse = fixture({nullDevice("desk", "Schreibtisch", "usb"), nullDevice("kitchen", "Küche", "usb")},
                                 {QStringLiteral("set-default-sink desk")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    MemoryPreferences preferences;
    // Must be written before the model is built: both share this preferences object, and the 40
    // stored here is the 40.0 expected after activation.
    DeviceMemory(preferences).rememberDelayMs(QStringLiteral("kitchen"), 40);
    DirectTermination termination;
    FakeHotKeyPort port;
    HotKeyCenter hotKeys(&port);

    // Freezing has to come before the hardware object exists, otherwise its background listing
    // could finish before the checks of the unlisted state.
    pulse.freeze();
    PulseAudioHardware hw(OutputDevices::aggregateUID, PulseAudioHardware::FirstListing::inBackground, pulse.server());
    AppModel model(hw, termination, preferences, hotKeys);
    MultiOutputController &controller = model.controller();
    model.zones().add(QStringLiteral("Küche"), {QStringLiteral("kitchen")});
    const Zone zone = model.zones().zones().front();

    // Nothing known yet, and nothing said against the server or the zone.
    EXPECT_FALSE(controller.hasListed());
    EXPECT_TRUE(controller.serverReachable());
    EXPECT_TRUE(controller.devices().isEmpty());
    EXPECT_TRUE(controller.zoneIsAvailable(zone));
    int listings = 0;
    // Connected while the server is still frozen, so the signal cannot be missed and the count of
    // 1 also rules out a repeat.
    QObject::connect(&controller, &MultiOutputController::firstListingDone, [&] { ++listings; });
    ASSERT_TRUE(model.switchZone(zone.id));
    // The condition never holds, so this waits out the full 200 ms to show that the pending switch
    // neither activates nor reports a problem by itself.
    waitFor([] { return false; }, 200);
    EXPECT_FALSE(controller.isActive());
    EXPECT_FALSE(controller.statusIsProblem());

    pulse.thaw();
    ASSERT_TRUE(waitFor([&] { return controller.isActive(); }, 5000)) << pulse.defaultSink().toStdString();
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(controller.activeZoneID(), zone.id);
    EXPECT_EQ(pulse.defaultSink(), OutputDevices::aggregateUID);
    // Delays are keyed by device id, so the UID is translated first. A failed lookup falls back to
    // default values and fails the comparison instead of crashing.
    EXPECT_EQ(controller.delaysMs().value(idsOf(controller, {QStringLiteral("kitchen")}).values().value(0)), 40.0);

    controller.shutDown();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("desk"));
}

TEST_P(AppModelOnServer, AServerSilentPastTheStartsBoundIsUnreachableAndQuittingMeanwhileLeavesItAlone)
{
    PulseFixture pulse =
        fixture({nullDevice("desk", "Schreibtisch", "usb")}, {QStringLiteral("set-default-sink desk")});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    MemoryPreferences preferences;
    DirectTermination termination;
    FakeHotKeyPort port;
    HotKeyCenter hotKeys(&port);

    pulse.freeze();
    {
        // The block destroys the model before the hardware it refers to, and both before the
        // second pair is built on the same frozen server.
        PulseAudioHardware hw(OutputDevices::aggregateUID, PulseAudioHardware::FirstListing::inBackground,
                              pulse.server());
        AppModel model(hw, termination, preferences, hotKeys);
        MultiOutputController &controller = model.controller();
        model.zones().add(QStringLiteral("Schreibtisch"), {QStringLiteral("desk")});
        ASSERT_TRUE(model.switchZone(model.zones().zones().front().id));
        // Quit before anything was listed: the request waiting goes with it.
        controller.shutDown();
        EXPECT_FALSE(controller.isActive());
    }
    {
        // No zone is added in this round: the one from the first round comes back through the
        // shared preferences, and the call to front() below depends on that.
        PulseAudioHardware hw(OutputDevices::aggregateUID, PulseAudioHardware::FirstListing::inBackground,
                              pulse.server());
        AppModel model(hw, termination, preferences, hotKeys);
        MultiOutputController &controller = model.controller();
        // hasListed() turns true even though the server never answered, so it marks the end of the
        // first attempt, not its success. The extra 3000 is slack beyond the hardware's own
        // timeout.
        ASSERT_TRUE(
            waitFor([&] { return controller.hasListed(); }, int(PulseAudioHardware::roundTripTimeout.count()) + 3000));
        EXPECT_FALSE(controller.serverReachable());
        // Before the first listing a zone counts as available; once that listing has failed it no
        // longer does.
        EXPECT_FALSE(controller.zoneIsAvailable(model.zones().zones().front()));
        controller.shutDown();
    }
    // The server must run again before pactl can get an answer from it.
    pulse.thaw();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("desk"));
    EXPECT_FALSE(pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                     .contains(OutputDevices::aggregateUID));
}

// Two tests times two servers gives four runs, with SoundServerName supplying the suffix that
// tells them apart.
INSTANTIATE_TEST_SUITE_P(Servers, AppModelOnServer, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());
