/*
 * Drives the assembled application inside the test process, over the rig's hardware and
 * preferences, a fake hot-key port and fake audio engines. Each test builds a rig, calls make()
 * with or without a tray, clicks the real widgets and then reads the hardware, the windows or the
 * rig's counters. Ending the application is replaced by a callback, so the test process survives
 * it. No event loop runs between the steps, so effects that arrive as posted events need settle()
 * before they are checked.
 */
#include "app/OrvaluneApp.h"
#include "audio/MultiOutputController.h"
#include "audio/OutputDevices.h"
#include "hotkeys/HotKeyCenter.h"
#include "model/AppModel.h"
#include "ui/ContentView.h"
#include "ui/MainView.h"
#include "ui/TrayIcon.h"

#include "FakeAudioEngine.h"
#include "FakeHotKeyPort.h"
#include "ModelRig.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace hal;

namespace {

// The application builds its own controller and store over the rig's hardware and preferences.
struct AppRig : ModelRig {
    // Declared before hotKeys, which is given its address.
    FakeHotKeyPort port;
    HotKeyCenter hotKeys{&port};
    // Counts calls of the engine factory. It goes up with each new window, so an unchanged count
    // shows that no second one was built.
    int enginesMade = 0;
    int terminated = 0;
    std::unique_ptr<OrvaluneApp> app;

    AppRig() : ModelRig({usbID, builtinID}) {}
    // The application goes first, while the hardware, preferences and hot keys it was given still
    // exist. The palette belongs to the whole process, and a dark one would otherwise carry over
    // into the next test.
    ~AppRig()
    {
        app.reset();
        QApplication::setPalette(QPalette());
    }

    // The callbacks hold a pointer to this rig, so it must stay where it is while the application
    // lives. The terminate callback is set before any test can close a window or quit.
    OrvaluneApp &make(bool tray)
    {
        OrvaluneApp::Ports ports{hw, termination, preferences, hotKeys, [this] {
                                     ++enginesMade;
                                     return std::make_unique<FakeAudioEngine>();
                                 }};
        app = std::make_unique<OrvaluneApp>(std::move(ports), tray);
        app->setTerminate([this] { ++terminated; });
        settle();
        return *app;
    }

    // Closes the window as the user does and lets the deferred deletion happen.
    void closeWindow()
    {
        // Turns null when the window is deleted, which a plain pointer could not show.
        QPointer<ContentView> window = app->mainWindow();
        ASSERT_TRUE(window);
        window->close();
        // processEvents() does not deliver a deletion deferred outside a running event loop, so it
        // is sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settle();
        EXPECT_FALSE(window);
    }

    // Handling one event may post another, so a single pass might not reach the end of such a
    // chain.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
};

// Lightness runs from 0 to 255, so 128 splits it in half.
bool isDark(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

} // namespace

TEST(OrvaluneApp, OpensOneWindowWithItsSplashAndBringsThatOneForward)
{
    AppRig rig;
    OrvaluneApp &app = rig.make(true);
    ContentView *window = app.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Orvalune"));
    EXPECT_TRUE(window->showSplash());
    // One row for each of the two outputs the rig starts with.
    EXPECT_EQ(window->mainView()->rows().size(), 2);
    EXPECT_EQ(rig.enginesMade, 1);

    // Asking again (a second start, "Fenster öffnen") raises the same window.
    app.showMainWindow();
    window->showMinimized();
    app.showMainWindow();
    EXPECT_EQ(app.mainWindow(), window);
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(rig.enginesMade, 1);
}

TEST(OrvaluneApp, WithATrayClosingTheWindowKeepsRunningAndThePanelOpensANewOne)
{
    AppRig rig;
    OrvaluneApp &app = rig.make(true);
    ASSERT_NE(app.tray(), nullptr);
    ContentView *first = app.mainWindow();
    // Dismisses the splash of the first window, so that the splash seen later belongs to the new
    // window and is not carried over.
    QTest::mouseClick(first->splash(), Qt::LeftButton);
    ASSERT_FALSE(first->showSplash());

    rig.closeWindow();
    EXPECT_EQ(rig.terminated, 0);
    EXPECT_EQ(app.mainWindow(), nullptr);

    // The panel still works without a window: it switches zones and opens the window again.
    app.app().zones().add(QStringLiteral("Alle"), {QStringLiteral("usb"), QStringLiteral("builtin")});
    TrayPanel *panel = app.tray()->panel();
    ASSERT_EQ(panel->zoneRows().size(), 1);
    QTest::mouseClick(panel->zoneRows()[0], Qt::LeftButton);
    EXPECT_TRUE(app.app().controller().isActive());

    QTest::mouseClick(panel->findChild<TrayButton *>("openWindowCommand"), Qt::LeftButton);
    ContentView *second = app.mainWindow();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
    EXPECT_TRUE(second->showSplash());
    EXPECT_NE(second->splash(), nullptr);
    EXPECT_EQ(rig.enginesMade, 2);
}

// With neither tray nor window the user could no longer reach the program, so closing has to end
// it, exactly once.
TEST(OrvaluneApp, WithoutATrayClosingTheWindowEndsTheApplication)
{
    AppRig rig;
    OrvaluneApp &app = rig.make(false);
    EXPECT_EQ(app.tray(), nullptr);
    rig.closeWindow();
    EXPECT_EQ(rig.terminated, 1);
}

TEST(OrvaluneApp, QuitFromThePanelRestoresTheOutputBeforeEnding)
{
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "inactive, leftover");
        AppRig rig;
        OrvaluneApp &app = rig.make(true);
        TrayPanel *panel = app.tray()->panel();
        if (active) {
            app.app().zones().add(QStringLiteral("Alle"), {QStringLiteral("usb"), QStringLiteral("builtin")});
            QTest::mouseClick(panel->zoneRows()[0], Qt::LeftButton);
            // Makes sure the zone really moved the default away from output 12; otherwise finding
            // 12 at the end would show nothing.
            ASSERT_NE(rig.hw.defaultOutput, 12u);
        } else {
            // One of our name that a crashed run left behind.
            rig.hw.addOutput(98, OutputDevices::aggregateUID, QStringLiteral("stale"), fourCC("grup")).description = {
                {QStringLiteral("uid"), OutputDevices::aggregateUID}};
        }
        // The checks sit inside the callback because the order matters: made after the click, they
        // would also pass if the output were restored only after the application had been told to
        // end.
        rig.app->setTerminate([&] {
            ++rig.terminated;
            EXPECT_EQ(rig.hw.defaultOutput, 12u);
            EXPECT_TRUE(rig.hw.aggregates().empty());
        });
        QTest::mouseClick(panel->findChild<TrayButton *>("quitCommand"), Qt::LeftButton);
        EXPECT_EQ(rig.terminated, 1);
        EXPECT_FALSE(app.app().controller().isActive());
    }
}

TEST(OrvaluneApp, AppearanceReachesTheWindowAndThePanelAlikeAndLive)
{
    AppRig rig;
    // Stored before the application is built, so this half covers the start and the change below
    // covers the running program.
    rig.preferences.plant(QStringLiteral("appearance"), QStringLiteral("dark"));
    OrvaluneApp &app = rig.make(true);
    ContentView *window = app.mainWindow();
    TrayPanel *panel = app.tray()->panel();
    EXPECT_TRUE(isDark(window->palette()));
    EXPECT_TRUE(isDark(panel->palette()));

    rig.preferences.setString(QStringLiteral("appearance"), QStringLiteral("light"));
    rig.settle();
    EXPECT_FALSE(isDark(window->palette()));
    EXPECT_FALSE(isDark(panel->palette()));
}
