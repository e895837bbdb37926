#include "hotkeys/HotKeyCenter.h"

#include "FakeHotKeyPort.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kSignature = 0x4F52564C; // 'ORVL'

TEST(HotKeyCenter, HandsOutIdsFromOneAndNeverReusesThem)
{
    FakeHotKeyPort port;
    HotKeyCenter center(&port);
    EXPECT_EQ(port.installCount, 0);

    center.registerHotKey(49, 0x1800, [] {});
    center.registerHotKey(126, 0x0300, [] {});
    center.registerHotKey(0, 0x0100, [] {});
    center.unregisterAll();
    center.registerHotKey(49, 0x1800, [] {});

    ASSERT_EQ(port.registerCalls.size(), 4u);
    const std::uint32_t ids[] = {1, 2, 3, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(port.registerCalls[i].hotKeyID.id, ids[i]);
        EXPECT_EQ(port.registerCalls[i].hotKeyID.signature, kSignature);
    }
    EXPECT_EQ(port.registerCalls[1].keyCode, 126u);
    EXPECT_EQ(port.registerCalls[1].modifiers, 0x0300u);
    EXPECT_EQ(port.installCount, 1);
}

// Where the desktop decides, a registration is a request: the desktop's trigger is what the
// center reports, and a refusal that comes later drops the registration as an immediate one does.
TEST(HotKeyCenter, ADesktopsLaterAnswerBindsOrDropsTheRegistration)
{
    FakeHotKeyPort port;
    port.bindingMode = hotkey::HotKeyBinding::desktopDecides;
    HotKeyCenter center(&port);
    int kitchen = 0, hall = 0;
    int changes = 0;
    QObject::connect(&center, &HotKeyCenter::bindingsChanged, [&] { ++changes; });
    center.registerHotKey(16, 0x1800, [&] { ++kitchen; },
                          {QStringLiteral("zone-k"), QStringLiteral("Küche"), QStringLiteral("Strg+Alt+Z")});
    center.registerHotKey(126, 0x1000, [&] { ++hall; }, {QStringLiteral("zone-h"), QStringLiteral("Flur"), {}});
    ASSERT_EQ(port.registerCalls.size(), 2u);
    // What the desktop lists, with the character the key typed when it was recorded.
    EXPECT_EQ(port.registerCalls[0].description.identifier, "zone-k");
    EXPECT_EQ(port.registerCalls[0].description.description, "Küche");
    EXPECT_EQ(port.registerCalls[0].description.character, "Z");
    EXPECT_EQ(port.registerCalls[1].description.character, "");
    EXPECT_TRUE(center.boundTrigger(QStringLiteral("zone-k")).isEmpty());

    port.report(port.refFor(1), hotkey::noErr, "Strg+Alt+Y");
    EXPECT_EQ(center.boundTrigger(QStringLiteral("zone-k")), QStringLiteral("Strg+Alt+Y"));
    port.report(port.refFor(2), hotkey::eventHotKeyExistsErr);
    EXPECT_TRUE(center.boundTrigger(QStringLiteral("zone-h")).isEmpty());
    EXPECT_EQ(changes, 4);

    port.press(2);
    port.press(1);
    EXPECT_EQ(hall, 0);
    EXPECT_EQ(kitchen, 1);
    // The refused reference is dead: it is not handed back.
    center.unregisterAll();
    EXPECT_EQ(port.unregisterCalls.size(), 1u);
    EXPECT_TRUE(center.boundTrigger(QStringLiteral("zone-k")).isEmpty());
    // An answer for a registration that is gone changes nothing.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the fake's handle number of the first registration
    port.report(reinterpret_cast<hotkey::EventHotKeyRef>(std::uintptr_t(0x1001)), hotkey::noErr, "Strg+F1");
    EXPECT_TRUE(center.boundTrigger(QStringLiteral("zone-k")).isEmpty());
}

TEST(HotKeyCenter, RefusedRegistrationUsesUpItsIdAndStoresNothing)
{
    FakeHotKeyPort port;
    HotKeyCenter center(&port);
    port.refused.insert({49, 0x1800});
    int runs = 0;

    center.registerHotKey(49, 0x1800, [&] { ++runs; }); // id 1, refused
    port.returnNullRef = true;
    center.registerHotKey(0, 0x0100, [&] { ++runs; }); // id 2, no reference
    port.returnNullRef = false;
    center.registerHotKey(1, 0x0100, [&] { runs += 10; }); // id 3

    EXPECT_EQ(port.registerCalls.back().hotKeyID.id, 3u);
    port.press(1);
    port.press(2);
    EXPECT_EQ(runs, 0);
    port.press(3);
    EXPECT_EQ(runs, 10);

    // Only the accepted registration is undone.
    center.unregisterAll();
    ASSERT_EQ(port.unregisterCalls.size(), 1u);
    EXPECT_EQ(port.liveCount(), 0u);
}

TEST(HotKeyCenter, UnregisterAllPassesEachReferenceOnceAndSilencesPresses)
{
    FakeHotKeyPort port;
    HotKeyCenter center(&port);
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i)
        center.registerHotKey(std::uint32_t(i), 0x1000, [&ran, i] { ran.push_back(i); });

    port.press(2);
    EXPECT_EQ(ran, std::vector<int>{1});

    center.unregisterAll();
    EXPECT_EQ(port.unregisterCalls.size(), 3u);
    EXPECT_EQ(port.liveCount(), 0u);
    center.unregisterAll();
    EXPECT_EQ(port.unregisterCalls.size(), 3u);

    for (std::uint32_t id = 1; id <= 3; ++id)
        EXPECT_EQ(port.press(id), hotkey::noErr);
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(port.installCount, 1);
}

TEST(HotKeyCenter, PressesThatMatchNothingRunNothing)
{
    FakeHotKeyPort port;
    HotKeyCenter center(&port);
    int runs = 0;
    center.registerHotKey(49, 0x1800, [&] { ++runs; });

    EXPECT_EQ(port.press(7), hotkey::noErr);
    EXPECT_EQ(port.press(0), hotkey::noErr);
    EXPECT_EQ(port.pressUnreadable(), hotkey::noErr);
    EXPECT_EQ(port.pressNullEvent(), hotkey::noErr);
    EXPECT_EQ(runs, 0);

    // The signature is not compared.
    EXPECT_EQ(port.press(1, 0), hotkey::noErr);
    EXPECT_EQ(runs, 1);
}

TEST(HotKeyCenter, ActionMayReregisterWhileItRuns)
{
    FakeHotKeyPort port;
    HotKeyCenter center(&port);
    auto captured = std::make_shared<std::string>("zone A");
    std::string seen;
    center.registerHotKey(49, 0x1800, [&center, &seen, captured] {
        center.unregisterAll();
        center.registerHotKey(49, 0x1800, [] {});
        seen = *captured; // still alive although its stored copy is gone
    });
    captured.reset();

    port.press(1);
    EXPECT_EQ(seen, "zone A");
    EXPECT_EQ(port.registerCalls.back().hotKeyID.id, 2u);
}

TEST(HotKeyCenter, WithoutPortEveryRegistrationIsRefused)
{
    // A refused registration keeps no action: the only owner of the probe left is the test.
    // With a port the same registration is kept, which shows the probe sees a stored action.
    auto probe = std::make_shared<int>(0);
    FakeHotKeyPort port;
    HotKeyCenter withPort(&port);
    withPort.registerHotKey(49, 0x1800, [probe] {});
    EXPECT_EQ(probe.use_count(), 2);
    withPort.unregisterAll();
    ASSERT_EQ(probe.use_count(), 1);

    HotKeyCenter center(nullptr);
    const struct {
        std::uint32_t keyCode, modifiers;
    } combos[] = {{49, 0x1800}, {126, 0x0300}, {0, 0x0100}, {49, 0x1800}};
    for (const auto &c : combos) {
        center.registerHotKey(c.keyCode, c.modifiers, [probe] {});
        EXPECT_EQ(probe.use_count(), 1) << "key " << c.keyCode << " modifiers " << c.modifiers;
    }
    center.unregisterAll();
    center.registerHotKey(49, 0x1800, [probe] {});
    EXPECT_EQ(probe.use_count(), 1) << "after unregisterAll";
}

TEST(HotKeyCenter, SharedUsesThePortInstalledAtStart)
{
    auto port = std::make_unique<FakeHotKeyPort>();
    FakeHotKeyPort *installed = port.get();
    HotKeyCenter::setPlatformPort(std::move(port));
    HotKeyCenter &center = HotKeyCenter::shared();
    EXPECT_EQ(&center, &HotKeyCenter::shared());

    HotKeyCenter::setPlatformPort(std::make_unique<FakeHotKeyPort>()); // too late: ignored

    int runs = 0;
    center.registerHotKey(49, 0x1800, [&] { ++runs; });
    ASSERT_EQ(installed->registerCalls.size(), 1u);
    installed->press(installed->registerCalls[0].hotKeyID.id);
    EXPECT_EQ(runs, 1);
    center.unregisterAll();
}

} // namespace
