#include "hotkeys/HotKeyCenter.h"
#include "platform/keyboard/KeyPositions.h"
#include "platform/keyboard/X11HotKeyPort.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(KeyPositions, EveryEntryRoundTripsBothWays)
{
    std::set<std::uint32_t> virtualCodes;
    std::set<std::uint8_t> xCodes;
    for (const keyboard::KeyPosition &p : keyboard::keyPositions()) {
        EXPECT_EQ(keyboard::xKeycodeForVirtualKeyCode(p.virtualKeyCode), p.xKeycode) << p.virtualKeyCode;
        EXPECT_EQ(keyboard::virtualKeyCodeForXKeycode(p.xKeycode), p.virtualKeyCode) << int(p.xKeycode);
        EXPECT_TRUE(virtualCodes.insert(p.virtualKeyCode).second) << p.virtualKeyCode;
        EXPECT_TRUE(xCodes.insert(p.xKeycode).second) << int(p.xKeycode);
        EXPECT_GE(p.xKeycode, 8);
    }
}

TEST(KeyPositions, KnownPositions)
{
    // X key codes of the evdev keymap, as any X server with that keymap reports them.
    const std::pair<std::uint32_t, std::uint8_t> known[] = {
        {0, 38},                                        // A
        {6, 52},                                        // Z (Y on German layouts: same position)
        {18, 10},                                       // 1
        {36, 36},                                       // Return
        {49, 65},                                       // Space
        {48, 23},                                       // Tab
        {53, 9},                                        // Escape
        {51, 22},                                       // Backspace
        {117, 119},                                     // forward Delete
        {76, 104},                                      // keypad Enter
        {122, 67},                                      // F1
        {111, 96},                                      // F12
        {123, 113}, {124, 114}, {125, 116}, {126, 111}, // arrows
    };
    for (const auto &[virtualCode, xCode] : known)
        EXPECT_EQ(keyboard::xKeycodeForVirtualKeyCode(virtualCode), xCode) << virtualCode;

    // Keys that never make a combination have no position here: modifiers and locks.
    for (std::uint8_t modifierKey : {50, 62, 37, 105, 64, 108, 133, 134, 66, 77})
        EXPECT_EQ(keyboard::virtualKeyCodeForXKeycode(modifierKey), std::nullopt) << int(modifierKey);
    EXPECT_EQ(keyboard::xKeycodeForVirtualKeyCode(52), std::nullopt);
    EXPECT_EQ(keyboard::xKeycodeForVirtualKeyCode(0x10000 + 49), std::nullopt);
}

// Runs on the offscreen platform: there is no X connection to grab with.
TEST(X11HotKeyPortWithoutDisplay, RefusesEveryRegistrationAndSaysSoOnce)
{
    keyboard::X11HotKeyPort port;
    EXPECT_FALSE(port.isAvailable());

    testing::internal::CaptureStdout();
    hotkey::EventHotKeyRef ref = nullptr;
    const hotkey::OSStatus first = port.registerEventHotKey(49, 0x1800, {0x4F52564C, 1}, &ref);
    HotKeyCenter center(&port);
    int runs = 0;
    center.registerHotKey(126, 0x0300, [&] { ++runs; });
    center.registerHotKey(49, 0x1800, [&] { ++runs; });
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(first, hotkey::noErr);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(out, "Orvalune: Globale Tastenkürzel sind nicht verfügbar (keine X11-Verbindung).\n");
    center.unregisterAll();
    EXPECT_EQ(runs, 0);
}

} // namespace
