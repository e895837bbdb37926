/*
 * Checks the tray panel and the tray icon against simulated hardware, with the real controller and
 * zone store in between. A click or key press on the panel goes to the controller, which changes
 * the simulated devices; the tests then read the result from both ends, the panel's widgets and
 * the hardware. Changes also travel the other way, from edits in the store or devices coming and
 * going to the panel's rows. Since such updates may be queued, most checks follow a settle(). The
 * placement of the panel is tested apart from this, as a plain calculation on rectangles.
 */
#include "ui/TrayIcon.h"
#include "audio/OutputDevices.h"

#include "ModelRig.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace hal;
using Tint = TrayButton::SymbolTint;

namespace {

constexpr AudioObjectID builtinID = ModelRig::builtinID;

// A shown panel over the model of ModelRig, with helpers that find its widgets by object name and
// read its rows as text.
struct PanelRig : ModelRig {
    // The panel holds on to the controller and the store of the base class. As a member of the
    // derived struct it is destroyed before them.
    std::unique_ptr<TrayPanel> panel;

    explicit PanelRig(const QList<Zone> &zones = {})
    {
        // The zones are saved before start() and the panel is built last, so its first set of rows
        // already shows them and the tests need no settle() before reading it.
        saveZones(zones);
        start();
        panel = std::make_unique<TrayPanel>(*controller, *store);
        // A quit fails the test by default. The test that does quit puts its own function in
        // place.
        panel->setTerminate([] { ADD_FAILURE() << "quit without being asked"; });
        panel->show();
    }

    TrayButton *command(const char *name) const { return panel->findChild<TrayButton *>(name); }
    // Counts a widget as shown if it would be visible with the panel open, so the answer doesn't
    // depend on the panel itself being on screen. A name that isn't found counts as not shown.
    bool shown(const char *name) const
    {
        auto *widget = panel->findChild<QWidget *>(name);
        return widget && widget->isVisibleTo(panel.get());
    }
    QStringList rowTexts() const
    {
        QStringList texts;
        for (auto *row : panel->zoneRows())
            texts << row->text();
        return texts;
    }
    // Which rows carry the check mark, as the zone names.
    QStringList marked() const
    {
        QStringList names;
        // Checks the symbol and tint of unmarked rows too, so a row in some third state fails here
        // instead of passing as unmarked. EXPECT is used because ASSERT can't return from a
        // function with a result.
        for (auto *row : panel->zoneRows()) {
            if (row->symbol() == QLatin1String("checkmark.circle.fill")) {
                EXPECT_EQ(row->symbolTint(), Tint::Accent);
                names << row->text();
            } else {
                EXPECT_EQ(row->symbol(), QLatin1String("square.stack.3d.up.fill"));
                EXPECT_EQ(row->symbolTint(), Tint::Secondary);
            }
        }
        return names;
    }
    void click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
    void settle()
    {
        // Handling one event can queue another, so the queue is worked through more than once.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
};

// Without a key the zone has no hot key, and its row shows an empty detail text.
Zone zone(const QString &name, const QStringList &uids, std::optional<HotKeyCombo> key = std::nullopt)
{
    Zone z(name, uids);
    z.hotKey = std::move(key);
    return z;
}

} // namespace

TEST(TrayPanel, ListsZonesInStoreOrderWithTheirHotKeys)
{
    PanelRig rig({zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("hdmi")},
                       HotKeyCombo{49, 0x1800, QStringLiteral("⌃⌥Space")}),
                  zone(QStringLiteral("Arbeit"), {QStringLiteral("usb")}),
                  zone(QStringLiteral("Alle"), {QStringLiteral("usb"), QStringLiteral("hdmi")})});
    EXPECT_EQ(rig.panel->width(), TrayPanel::kWidth);
    EXPECT_EQ(rig.rowTexts(), (QStringList{"Wohnzimmer", "Arbeit", "Alle"}));
    // The row shows the key in German words, not the label stored with the combination.
    EXPECT_EQ(rig.panel->zoneRows()[0]->detail(), QStringLiteral("Strg+Alt+Leertaste"));
    EXPECT_TRUE(rig.panel->zoneRows()[1]->detail().isEmpty());
    EXPECT_FALSE(rig.shown("noZonesText"));

    // Edits in the store reach the panel: a rename, a new zone at the end, a removal.
    const QList<Zone> saved = rig.store->zones();
    rig.store->rename(saved[1], QStringLiteral("Büro"));
    rig.store->add(QStringLiteral("Neu"), {QStringLiteral("builtin")});
    rig.store->remove(saved[0]);
    rig.settle();
    // Wohnzimmer, Arbeit, Alle becomes Büro, Alle, Neu: the renamed zone keeps its place, the new
    // one goes to the end and the removed first one leaves no gap.
    EXPECT_EQ(rig.rowTexts(), (QStringList{"Büro", "Alle", "Neu"}));
}

TEST(TrayPanel, RowsReplacedJustBeforeThePanelGoesGoWithIt)
{
    PanelRig rig({zone(QStringLiteral("Arbeit"), {QStringLiteral("usb")})});
    // A QPointer turns null when its object is destroyed, so it can tell later whether the old row
    // was really deleted.
    QPointer<TrayButton> replaced = rig.panel->zoneRows()[0];
    rig.store->rename(rig.store->zones()[0], QStringLiteral("Büro"));
    // There is deliberately no settle() after the rename: the panel goes before the event loop has
    // had a chance to delete the replaced row, so the panel's own destruction must take the row
    // along.
    rig.panel.reset();
    EXPECT_TRUE(replaced.isNull());
}

TEST(TrayPanel, WithoutZonesShowsTheHintAndStillTheCommands)
{
    PanelRig rig;
    EXPECT_TRUE(rig.panel->zoneRows().isEmpty());
    EXPECT_TRUE(rig.shown("noZonesText"));
    EXPECT_EQ(rig.panel->findChild<QLabel *>("noZonesText")->text(),
              QStringLiteral("Noch keine Zonen. Lege sie im Fenster an."));
    // The container of the rows is hidden as well, so it takes no room beside the hint.
    EXPECT_FALSE(rig.shown("zoneRows"));
    // Inactive: no dot, no "Deaktivieren"; the other two commands are there.
    EXPECT_FALSE(rig.shown("activeDot"));
    EXPECT_FALSE(rig.shown("deactivateCommand"));
    EXPECT_TRUE(rig.shown("openWindowCommand"));
    EXPECT_TRUE(rig.shown("quitCommand"));
    EXPECT_EQ(rig.command("openWindowCommand")->text(), QStringLiteral("Fenster öffnen"));
    EXPECT_EQ(rig.command("quitCommand")->text(), QStringLiteral("Orvalune beenden"));
}

TEST(TrayPanel, RowClicksSwitchZonesAndMarkOnlyTheActiveOne)
{
    PanelRig rig({zone(QStringLiteral("A"), {QStringLiteral("usb"), QStringLiteral("builtin")}),
                  zone(QStringLiteral("B"), {QStringLiteral("hdmi"), QStringLiteral("builtin")})});
    EXPECT_TRUE(rig.marked().isEmpty());

    rig.click(rig.panel->zoneRows()[0]);
    rig.settle();
    ASSERT_TRUE(rig.controller->isActive());
    EXPECT_EQ(rig.marked(), QStringList{"A"});
    EXPECT_TRUE(rig.shown("activeDot"));
    EXPECT_EQ(rig.panel->findChild<QLabel *>("activeDot")->accessibleName(), QStringLiteral("Aktiv"));
    EXPECT_TRUE(rig.shown("deactivateCommand"));
    EXPECT_EQ(rig.command("deactivateCommand")->text(), QStringLiteral("Deaktivieren"));

    // Straight from A to B, without switching off in between: the mark has to leave the first row
    // as it appears on the second.
    rig.click(rig.panel->zoneRows()[1]);
    rig.settle();
    EXPECT_EQ(rig.marked(), QStringList{"B"});
    EXPECT_EQ(rig.controller->activeZoneID(), rig.store->zones()[1].id);

    // The marked row again switches the output off.
    rig.click(rig.panel->zoneRows()[1]);
    rig.settle();
    EXPECT_FALSE(rig.controller->isActive());
    EXPECT_TRUE(rig.marked().isEmpty());
    EXPECT_FALSE(rig.shown("activeDot"));
    EXPECT_FALSE(rig.shown("deactivateCommand"));
    // Switching off must give the default output back to the device that had it, and remove the
    // multi-output device made for the zone.
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
    EXPECT_TRUE(rig.hw.aggregates().empty());
}

TEST(TrayPanel, ActiveIdOfNoListedZoneMarksNoRow)
{
    PanelRig rig(
        {zone(QStringLiteral("A"), {QStringLiteral("usb")}), zone(QStringLiteral("B"), {QStringLiteral("hdmi")})});
    rig.click(rig.panel->zoneRows()[0]);
    rig.settle();
    ASSERT_TRUE(rig.controller->isActive());
    // Removing the active zone from the store doesn't stop the output. The controller stays active
    // with an id that no row has, so the panel must mark nothing and still offer to deactivate.
    rig.store->remove(rig.store->zones()[0]);
    rig.settle();
    EXPECT_EQ(rig.rowTexts(), QStringList{"B"});
    EXPECT_TRUE(rig.marked().isEmpty());
    EXPECT_TRUE(rig.shown("deactivateCommand"));
}

// The line under the header: a sound server that cannot be reached, else what the last zone
// switch came to, until the next action.
TEST(TrayPanel, StatusLineSaysWhatWentWrong)
{
    PanelRig rig({zone(QStringLiteral("A"), {QStringLiteral("usb"), QStringLiteral("hdmi")}),
                  zone(QStringLiteral("B"), {QStringLiteral("builtin")})});
    // Gives an empty text while the line is hidden, so a leftover text in a hidden label doesn't
    // count as said.
    auto said = [&] {
        return rig.shown("panelStatus") ? rig.panel->findChild<QLabel *>("panelStatusText")->text() : QString();
    };
    // The flag is a property on the widget around the text. It is also expected when the zone is
    // active but incomplete, not just when the switch failed.
    auto problem = [&] { return rig.panel->findChild<QWidget *>("panelStatus")->property("problem").toBool(); };
    EXPECT_EQ(said(), QString());

    // Makes the creation of the multi-output device fail, so the zone can't be switched on at all.
    rig.hw.fail({SimulatedHardware::Op::Create, {}, {}, {}, kAudioHardwareUnspecifiedError});
    // Keeps whatever the failing switch prints out of the test's own output. The capture must be
    // ended again after the click.
    testing::internal::CaptureStdout();
    rig.click(rig.panel->zoneRows()[0]);
    testing::internal::GetCapturedStdout();
    rig.settle();
    EXPECT_EQ(said(), QStringLiteral("Multi-Output-Gerät konnte nicht erstellt werden."));
    EXPECT_TRUE(problem());

    rig.hw.clearFailures();
    // The creation now succeeds but leaves out one of the zone's two members, so sound plays on 1
    // device and the message names the other.
    rig.hw.membersLeftOut = {QStringLiteral("hdmi")};
    rig.click(rig.panel->zoneRows()[0]);
    rig.settle();
    ASSERT_TRUE(rig.controller->isActive());
    EXPECT_EQ(said(), QStringLiteral("Aktiv – Ton spielt auf 1 Geräten. Vom Soundserver nicht eingebunden: „TV“."));
    EXPECT_TRUE(problem());
    rig.click(rig.command("deactivateCommand"));
    rig.settle();
    EXPECT_EQ(said(), QString());

    // The server goes away and comes back.
    rig.hw.setServerReachable(false);
    // With the server gone its devices go too, which also leaves zone B without a present device.
    for (AudioObjectID id : rig.hw.deviceIDs())
        rig.hw.removeDevice(id);
    rig.settle();
    EXPECT_EQ(said(), QStringLiteral("Kein Soundserver erreichbar"));
    EXPECT_TRUE(problem());
    EXPECT_FALSE(rig.panel->zoneRows()[1]->isEnabled());
    rig.hw.setServerReachable(true);
    // Only the built-in device returns. That is enough for B, the row checked here, while the
    // devices of A stay away.
    rig.plugIn(builtinID);
    rig.settle();
    EXPECT_EQ(said(), QString());
    EXPECT_TRUE(rig.panel->zoneRows()[1]->isEnabled());
}

TEST(TrayPanel, ZoneWithoutAPresentDeviceIsListedButCannotBeClicked)
{
    PanelRig rig({zone(QStringLiteral("Fehlt"), {QStringLiteral("bt-box")}),
                  zone(QStringLiteral("Da"), {QStringLiteral("usb")})});
    TrayButton *missing = rig.panel->zoneRows()[0];
    EXPECT_FALSE(missing->isEnabled());
    EXPECT_TRUE(rig.panel->zoneRows()[1]->isEnabled());
    rig.click(missing);
    rig.settle();
    EXPECT_FALSE(rig.controller->isActive());
    // The simulated hardware records its calls, so this shows that the click didn't even attempt
    // to create a device.
    EXPECT_TRUE(rig.hw.callsOf(SimulatedHardware::Op::Create).empty());

    // The device turns up: the row becomes usable without any other change.
    rig.hw.addOutput(20, QStringLiteral("bt-box"), QStringLiteral("BT-Box"), fourCC("blue"));
    rig.settle();
    // The row is fetched again instead of using the earlier pointer, since an update may have
    // replaced it.
    EXPECT_TRUE(rig.panel->zoneRows()[0]->isEnabled());
}

TEST(TrayPanel, DeactivateCommandSwitchesOffAndAsksTheTrayToClose)
{
    PanelRig rig({zone(QStringLiteral("A"), {QStringLiteral("usb"), QStringLiteral("hdmi")})});
    rig.click(rig.panel->zoneRows()[0]);
    rig.settle();
    // Makes sure the output has really moved away, or the check for the built-in device at the end
    // would prove nothing.
    ASSERT_NE(rig.hw.defaultOutput, builtinID);
    QSignalSpy closing(rig.panel.get(), &TrayPanel::commandTriggered);
    rig.click(rig.command("deactivateCommand"));
    rig.settle();
    EXPECT_EQ(closing.count(), 1);
    EXPECT_FALSE(rig.controller->isActive());
    EXPECT_EQ(rig.hw.defaultOutput, builtinID);
    EXPECT_FALSE(rig.shown("deactivateCommand"));
}

TEST(TrayPanel, OpenWindowCommandRunsTheOpener)
{
    PanelRig rig;
    int opened = 0;
    rig.panel->setOpenWindow([&] { ++opened; });
    rig.click(rig.command("openWindowCommand"));
    // No settle() is needed: the function runs within the click.
    EXPECT_EQ(opened, 1);
}

// Quitting leaves the computer's audio as found, whether or not the output was on and whether
// or not an earlier run left a multi-output device behind; the application ends only after that.
TEST(TrayPanel, QuitRestoresTheOutputAndLeavesNoMultiOutputBeforeEnding)
{
    struct Case {
        const char *name;
        bool active;
        bool leftover;
    };
    // All four combinations of an active output and a leftover device, each with a fresh rig so
    // that no state carries over.
    for (const Case c : {Case{"active", true, false}, Case{"inactive, leftover", false, true},
                         Case{"active, leftover", true, true}, Case{"inactive, clean", false, false}}) {
        SCOPED_TRACE(c.name);
        PanelRig rig({zone(QStringLiteral("A"), {QStringLiteral("usb"), QStringLiteral("hdmi")})});
        if (c.leftover) {
            // Made behind the controller's back, as by a run that crashed while active.
            QList<AudioOutputDevice> members;
            for (const auto &device : rig.controller->devices())
                if (device.id != builtinID)
                    members << device;
            // Calls the device layer directly, so the controller stays inactive while a
            // multi-output device exists. The built-in output is not a member.
            ASSERT_TRUE(OutputDevices::createMultiOutput(rig.hw, members, members[0], {}));
        }
        if (c.active) {
            rig.click(rig.panel->zoneRows()[0]);
            rig.settle();
            ASSERT_TRUE(rig.controller->isActive());
        }
        int terminated = 0;
        // The checks sit inside the function because the order matters: by the time the
        // application is told to end, the output must already be restored. Checked after the
        // click, a late clean-up would go unnoticed.
        rig.panel->setTerminate([&] {
            ++terminated;
            EXPECT_FALSE(rig.controller->isActive());
            EXPECT_EQ(rig.hw.defaultOutput, builtinID);
            EXPECT_TRUE(rig.hw.aggregates().empty());
        });
        rig.click(rig.command("quitCommand"));
        // Also guards the checks above, which would be skipped silently if the function were never
        // called.
        EXPECT_EQ(terminated, 1);
    }
}

TEST(TrayPanel, WorksFromTheKeyboard)
{
    PanelRig rig({zone(QStringLiteral("A"), {QStringLiteral("usb"), QStringLiteral("hdmi")})});
    TrayButton *row = rig.panel->zoneRows()[0];
    row->setFocus();
    QTest::keyClick(row, Qt::Key_Return);
    rig.settle();
    EXPECT_TRUE(rig.controller->isActive());

    // With a single zone, the next stop below its row is the deactivate command, which is there
    // because the zone is now active.
    QTest::keyClick(row, Qt::Key_Down);
    ASSERT_EQ(rig.panel->focusWidget(), rig.command("deactivateCommand"));
    QTest::keyClick(rig.panel->focusWidget(), Qt::Key_Space);
    rig.settle();
    EXPECT_FALSE(rig.controller->isActive());

    // The deactivate command is hidden once the output is off, so the key goes to whichever widget
    // the panel now names as its focus.
    QTest::keyClick(rig.panel->focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(rig.panel->isVisible());
}

TEST(TrayIcon, PanelGoesBesideTheIconAndStaysOnScreen)
{
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(260, 300);
    struct Case {
        const char *name;
        QRect icon;
        QPoint cursor;
        QPoint expected;
    };
    // Worked through for the first case: the icon's centre is x = 1011, and half the panel's width
    // less gives 881; its lower edge at 24 plus a gap of 4 gives 28. Above the bottom bar it is
    // 1056 - 300 - 4 = 752. In the corner, 1909 - 130 = 1779 would run off the screen, so x is
    // held at 1920 - 260 = 1660.
    for (const Case &c : {
             Case{"top bar: below, centred", QRect(1000, 0, 24, 24), {}, QPoint(881, 28)},
             Case{"bottom bar: above", QRect(1000, 1056, 24, 24), {}, QPoint(881, 752)},
             Case{"top right corner: kept on screen", QRect(1900, 0, 20, 20), {}, QPoint(1660, 24)},
             Case{"no icon geometry: at the cursor", QRect(), QPoint(100, 1070), QPoint(0, 766)},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrayIcon::panelPosition(c.icon, c.cursor, panel, screen), c.expected);
    }
}

// A StatusNotifier host never says where its icon is, so the panel goes beside the pointer.
// Here on a second monitor with a bar at the top and one at the bottom: wherever the click is,
// on a bar or in a corner, the panel stays inside the available area and off the pointer.
TEST(TrayIcon, WithoutIconGeometryThePanelGoesBesideThePointerInsideTheAvailableArea)
{
    // The area leaves out 32 pixels at the top and 40 at the bottom, and both rectangles start at
    // x = 1920, so a calculation that assumes an origin of 0 fails.
    const QRect screen(1920, 0, 1280, 1024);
    const QRect area(1920, 32, 1280, 952);
    const QSize panel(260, 300);
    struct Case {
        const char *name;
        QPoint pointer;
        QPoint expected;
    };
    // At the bottom bar, 1004 - 300 - 4 = 700 would reach below the area, which ends at 984, so y
    // becomes 684. At the left edge the pointer is in the upper half and the panel goes below it:
    // 300 + 1 + 4 = 305. At the right edge it goes above: 800 - 4 - 300 = 496.
    for (const Case &c : {
             Case{"top bar, left corner", {1925, 10}, {1920, 32}},
             Case{"top bar, middle", {2560, 16}, {2430, 32}},
             Case{"bottom bar, right corner", {3195, 1004}, {2940, 684}},
             Case{"left edge, upper half", {1921, 300}, {1920, 305}},
             Case{"right edge, lower half", {3199, 800}, {2940, 496}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrayIcon::panelPosition(QRect(), c.pointer, panel, area), c.expected);
    }

    // Walks a grid over the whole screen, bars included, so the pointer is often outside the area.
    // Moving the panel back inside must never push it over the pointer.
    for (int x = screen.left(); x <= screen.right(); x += 31) {
        for (int y = screen.top(); y <= screen.bottom(); y += 17) {
            const QRect placed(TrayIcon::panelPosition(QRect(), {x, y}, panel, area), panel);
            ASSERT_TRUE(area.contains(placed)) << x << "," << y;
            ASSERT_FALSE(placed.contains(x, y)) << x << "," << y;
        }
    }

    // An area lower than the panel: its top edge stays reachable.
    EXPECT_EQ(TrayIcon::panelPosition(QRect(), {2000, 900}, panel, QRect(1920, 800, 1280, 200)), QPoint(1920, 800));
}

// Left click (Activate) and right click (ContextMenu) open and close the panel; a middle click
// (SecondaryActivate) and a double click do nothing. No geometry comes from the icon here
// either, so the panel opens beside the pointer.
TEST(TrayIcon, LeftAndRightClicksToggleThePanelBesideThePointer)
{
    ModelRig rig;
    rig.start();
    TrayIcon tray(*rig.controller, *rig.store);
    // The rest of the test relies on placement by pointer, so it stops here if the platform does
    // report a place for the icon.
    ASSERT_TRUE(tray.systemTrayIcon()->geometry().isEmpty());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Close to the lower right corner, where the panel has to open upwards and be shifted left to
    // stay inside.
    const QPoint pointer(area.right() - 3, area.bottom() - 3);
    QCursor::setPos(pointer);
    ASSERT_EQ(QCursor::pos(), pointer);

    // Emits the icon's signal directly, as no real tray host is needed for that, and reports
    // whether the panel is open afterwards.
    auto click = [&](QSystemTrayIcon::ActivationReason reason) {
        emit tray.systemTrayIcon()->activated(reason);
        return tray.panel()->isVisible();
    };
    EXPECT_FALSE(click(QSystemTrayIcon::MiddleClick));
    EXPECT_FALSE(click(QSystemTrayIcon::DoubleClick));
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context}) {
        SCOPED_TRACE(reason);
        ASSERT_TRUE(click(reason));
        const QRect placed = tray.panel()->frameGeometry();
        EXPECT_TRUE(area.contains(placed)) << placed.x() << "," << placed.y();
        EXPECT_LT(placed.bottom(), pointer.y());
        // QRect::bottom() is the last row inside the rectangle, so this asks for a visible gap and
        // not just for no overlap.
        EXPECT_GE(pointer.y() - placed.bottom(), 4);
        EXPECT_LE(placed.left(), pointer.x());
        EXPECT_GE(placed.right(), pointer.x());
        // With the panel open, a middle click must not close it either; only the same click that
        // opened it does so next.
        EXPECT_TRUE(click(QSystemTrayIcon::MiddleClick));
        EXPECT_FALSE(click(reason));
    }
}
