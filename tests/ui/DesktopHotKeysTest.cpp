// What the views show of a zone's hot key where the desktop decides the trigger, where the
// combination is grabbed as it is, and where no hot keys can be had.

#include "hotkeys/HotKeyCenter.h"
#include "ui/HotKeySheet.h"
#include "ui/TrayIcon.h"
#include "ui/ZoneRow.h"

#include "FakeHotKeyPort.h"
#include "FakeKeyMonitor.h"
#include "ModelRig.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr std::uint32_t ctrlAlt = hotkey::controlKey | hotkey::optionKey;
const QString kDecides =
    QStringLiteral("Die Arbeitsumgebung legt die Tastenkombination fest; sie kann eine andere wählen oder nachfragen.");
const QString kUnavailable = QStringLiteral("Globale Tastenkürzel sind auf dieser Arbeitsumgebung nicht verfügbar. "
                                            "Lege in ihren Einstellungen ein Tastenkürzel für diesen Befehl an:");

// One zone with Ctrl+Alt+K, registered with the application's center as the model registers it.
struct Rig : ModelRig {
    FakeHotKeyPort port;
    std::unique_ptr<HotKeyCenter> center;
    FakeKeyMonitor monitor;
    Zone zone;

    explicit Rig(hotkey::HotKeyBinding binding, const QString &name = QStringLiteral("Wohnzimmer"))
        : zone(name, {QStringLiteral("usb")})
    {
        port.bindingMode = binding;
        center = std::make_unique<HotKeyCenter>(&port);
        HotKeyCenter::setApplicationCenter(center.get());
        zone.hotKey = HotKeyCombo{40, ctrlAlt, QStringLiteral("Strg+Alt+K")};
        saveZones({zone});
        start();
        center->registerHotKey(40, ctrlAlt, [] {}, {id(), zone.name, zone.hotKey->display});
    }
    ~Rig() { center.reset(); }

    QString id() const { return zone.id.toString(QUuid::WithoutBraces); }
    // What the desktop bound the zone's registration to.
    void desktopBinds(const QString &trigger) { port.report(port.refFor(1), hotkey::noErr, trigger.toStdString()); }

    std::unique_ptr<HotKeySheet> sheet() { return std::make_unique<HotKeySheet>(*store, zone, &monitor, nullptr); }
};

QLabel *label(QWidget &parent, const char *name)
{
    return parent.findChild<QLabel *>(QString::fromLatin1(name));
}

bool shown(QWidget &parent, const char *name)
{
    QLabel *found = label(parent, name);
    return found && found->isVisibleTo(&parent);
}

} // namespace

TEST(DesktopHotKeys, TheSheetSaysWhoDecidesAndWhatWasBound)
{
    {
        SCOPED_TRACE("grabbed");
        Rig rig(hotkey::HotKeyBinding::grabbed);
        auto sheet = rig.sheet();
        EXPECT_FALSE(shown(*sheet, "desktopNote"));
        EXPECT_FALSE(shown(*sheet, "toggleCommand"));
        EXPECT_FALSE(shown(*sheet, "boundTrigger"));
        // A grab is bound to the combination itself.
        EXPECT_EQ(rig.center->boundTrigger(rig.id()), QStringLiteral("Strg+Alt+K"));
    }
    {
        SCOPED_TRACE("the desktop decides");
        Rig rig(hotkey::HotKeyBinding::desktopDecides);
        auto sheet = rig.sheet();
        EXPECT_TRUE(shown(*sheet, "desktopNote"));
        EXPECT_EQ(label(*sheet, "desktopNote")->text(), kDecides);
        EXPECT_FALSE(shown(*sheet, "toggleCommand"));
        EXPECT_TRUE(shown(*sheet, "boundTrigger"));
        EXPECT_EQ(label(*sheet, "boundTrigger")->text(),
                  QStringLiteral("Die Arbeitsumgebung hat noch keine Tastenkombination zugewiesen."));
        // The open sheet follows the desktop's answer.
        rig.desktopBinds(QStringLiteral("Strg+Alt+J"));
        EXPECT_EQ(label(*sheet, "boundTrigger")->text(), QStringLiteral("Zugewiesen: Strg+Alt+J"));
        // A refusal leaves the zone without a trigger again.
        rig.port.report(rig.port.refFor(1), hotkey::userCanceledErr);
        EXPECT_EQ(label(*sheet, "boundTrigger")->text(),
                  QStringLiteral("Die Arbeitsumgebung hat noch keine Tastenkombination zugewiesen."));
    }
    {
        SCOPED_TRACE("unavailable");
        Rig rig(hotkey::HotKeyBinding::unavailable, QStringLiteral("Wohn zimmer"));
        auto sheet = rig.sheet();
        EXPECT_TRUE(shown(*sheet, "desktopNote"));
        EXPECT_EQ(label(*sheet, "desktopNote")->text(), kUnavailable);
        EXPECT_TRUE(shown(*sheet, "toggleCommand"));
        EXPECT_EQ(label(*sheet, "toggleCommand")->text(), QStringLiteral("orvalune --toggle-zone 'Wohn zimmer'"));
        EXPECT_FALSE(shown(*sheet, "boundTrigger"));
    }
}

TEST(DesktopHotKeys, RowsShowTheBoundTriggerAndTheCombinationUntilThere)
{
    Rig rig(hotkey::HotKeyBinding::desktopDecides);
    ZoneRow row(*rig.controller, *rig.store, rig.zone, &rig.monitor);
    TrayPanel panel(*rig.controller, *rig.store);
    QLabel *badge = label(row, "zoneHotKey");
    ASSERT_NE(badge, nullptr);
    ASSERT_EQ(panel.zoneRows().size(), 1);
    EXPECT_EQ(badge->text(), QStringLiteral("Strg+Alt+K"));
    EXPECT_EQ(panel.zoneRows().first()->detail(), QStringLiteral("Strg+Alt+K"));

    rig.desktopBinds(QStringLiteral("Super+F5"));
    EXPECT_EQ(badge->text(), QStringLiteral("Super+F5"));
    EXPECT_EQ(panel.zoneRows().first()->detail(), QStringLiteral("Super+F5"));

    // Refused: nothing fires it, and the rows fall back to the stored combination.
    rig.port.report(rig.port.refFor(1), hotkey::eventHotKeyExistsErr);
    EXPECT_EQ(badge->text(), QStringLiteral("Strg+Alt+K"));
    EXPECT_EQ(panel.zoneRows().first()->detail(), QStringLiteral("Strg+Alt+K"));
}

TEST(DesktopHotKeys, TheCommandQuotesANameOnlyWhereAShellNeedsIt)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Küche", "orvalune --toggle-zone Küche"},
        {"Zone_2.b-c", "orvalune --toggle-zone Zone_2.b-c"},
        {"Wohn zimmer", "orvalune --toggle-zone 'Wohn zimmer'"},
        {"Bob's", "orvalune --toggle-zone 'Bob'\\''s'"},
        {"a;rm -rf $HOME", "orvalune --toggle-zone 'a;rm -rf $HOME'"},
        {"*", "orvalune --toggle-zone '*'"},
    };
    Zone zone;
    for (const auto &[name, command] : cases) {
        zone.name = QString::fromUtf8(name);
        EXPECT_EQ(ui::toggleZoneCommand(zone).toStdString(), command);
    }
    // A name the views cut or reshape would give a command for another name: the id is exact,
    // and a 50 MB name is not laid out in the sheet.
    zone.id = QUuid::fromString(QStringLiteral("{6f1c2a6e-0d7b-4c53-9a41-2f0e8d1b7c35}"));
    const QString byId = QStringLiteral("orvalune --toggle-zone 6F1C2A6E-0D7B-4C53-9A41-2F0E8D1B7C35");
    for (const QString &name : {QString(300, QLatin1Char('x')), QStringLiteral("Zwei\nZeilen")}) {
        zone.name = name;
        EXPECT_EQ(ui::toggleZoneCommand(zone), byId);
    }
}
