/*
 * Drives a list of saved zones through clicks, key presses and menu actions, and checks the
 * widgets together with the model behind them. Tests that need widgets build a SectionRig, which
 * seeds the store, starts the model and shows the section in a window. From there, changes made
 * through the controller or the store must show up in the rows, and what is done in rows and
 * dialogs must arrive in the store or the controller. Model changes are expected to take effect at
 * once, while closed dialogs and removed rows may wait for deferred deletion, so settle() has to
 * run before a test checks that they are gone.
 */
#include "ui/ZonesSection.h"
#include "ui/Appearance.h"
#include "ui/HotKeyRecorder.h"
#include "ui/HotKeySheet.h"
#include "ui/Styles.h"
#include "ui/ZoneNameDialog.h"
#include "ui/ZoneRow.h"

#include "FakeKeyMonitor.h"
#include "ModelRig.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace hal;

namespace {

constexpr AudioObjectID usbID = ModelRig::usbID, tvID = ModelRig::tvID, builtinID = ModelRig::builtinID;
// Modifier bits as the fake monitor's press() takes them. A stored HotKeyCombo holds them
// differently: both together are 0xC0000 here and 0x1800 in the combo.
constexpr std::uint64_t controlFlag = 0x40000, optionFlag = 0x80000;

// Brings the widgets to rest without letting time pass. One round can post new events, such as a
// layout request after a deletion, hence the repeats.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        // Asked for by type, because processEvents() alone does not reliably carry out a
        // deleteLater() issued outside a running event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A USB speaker, a TV and the built-in output, which is the default; the section in a window.
struct SectionRig : ModelRig {
    // Declared before the window and so destroyed after it: the section holds a pointer to this
    // monitor until the window takes the section down. The controller and the store sit in the
    // base class and outlive both.
    FakeKeyMonitor monitor;
    std::unique_ptr<QWidget> window;
    // Owned by the window as its child, so it is never deleted here and is valid only as long as
    // the window is.
    ZonesSection *section = nullptr;

    explicit SectionRig(const QList<Zone> &saved = {})
    {
        // Has to come before start() and before the section is built, so that the zones are there
        // when the first rows are made. An empty list writes nothing at all.
        if (!saved.isEmpty())
            saveZones(saved);
        start();
        window = std::make_unique<QWidget>();
        window->resize(460, 300);
        auto *layout = new QVBoxLayout(window.get());
        section = new ZonesSection(*controller, *store, window.get());
        // Lets a test feed key presses to the hot key recorder through the monitor instead of
        // through real system events.
        section->setKeyMonitor(&monitor);
        layout->addWidget(section);
        // Takes up the height the section does not need, which keeps the section at the top and
        // leaves empty window below it.
        layout->addStretch(1);
        window->show();
    }

    // The reference is to the row widget itself. It survives changes to the zone as long as the
    // row is updated in place, and dangles once the zone is deleted and events have been settled.
    // An index out of range is not caught here.
    ZoneRow &row(int index) const { return *section->rows().at(index); }

    // Needs a selected device first: click() on a disabled button does nothing, so no dialog would
    // open and the exception would end the test as failed.
    ZoneNameDialog &openNewZoneDialog() const
    {
        section->addButton()->click();
        ZoneNameDialog *dialog = section->newZoneDialog();
        if (!dialog)
            throw std::runtime_error("no dialog");
        return *dialog;
    }
};

Zone zone(const QString &name, const QStringList &uids, std::optional<HotKeyCombo> hotKey = std::nullopt)
{
    Zone z(name, uids);
    z.hotKey = std::move(hotKey);
    return z;
}

// The name is the label's object name, and the row must have such a label, since the result is
// used without a check.
QString labelText(const ZoneRow &row, const char *name)
{
    return row.findChild<QLabel *>(QLatin1String(name))->text();
}

// Asks isHidden() and not isVisible(), so the answer tells whether the label itself was hidden,
// whatever the state of the window around it.
bool labelShown(const ZoneRow &row, const char *name)
{
    return !row.findChild<QLabel *>(QLatin1String(name))->isHidden();
}

} // namespace

// The TV is selected although the zone holds the USB speaker, so it is the mere presence of a
// selection that counts. Taking it back shows that button and menu entry follow in both
// directions.
TEST(ZonesSection, SavingNeedsASelection)
{
    SectionRig rig({zone(QStringLiteral("Küche"), {QStringLiteral("usb")})});
    QToolButton *add = rig.section->addButton();
    EXPECT_EQ(add->toolTip(), QStringLiteral("Aktuelle Auswahl als Zone sichern"));
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(rig.row(0).saveSelectionAction()->isEnabled());

    rig.controller->setDeviceSelected(tvID, true);
    EXPECT_TRUE(add->isEnabled());
    EXPECT_TRUE(rig.row(0).saveSelectionAction()->isEnabled());

    rig.controller->setDeviceSelected(tvID, false);
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(rig.row(0).saveSelectionAction()->isEnabled());
}

// With an empty store the proposal is 0 + 1. Cancelling must leave the store empty.
TEST(ZonesSection, ProposesTheCountPlusOne)
{
    SectionRig rig;
    rig.controller->setDeviceSelected(usbID, true);
    ZoneNameDialog &first = rig.openNewZoneDialog();
    EXPECT_EQ(first.name(), QStringLiteral("Zone 1"));
    EXPECT_EQ(first.windowTitle(), QStringLiteral("Neue Zone"));
    EXPECT_EQ(first.findChild<QLabel *>(QStringLiteral("dialogMessage"))->text(),
              QStringLiteral("Sichert die aktuell gewählten Geräte als Zone."));
    EXPECT_EQ(first.saveButton()->text(), QStringLiteral("Sichern"));
    EXPECT_EQ(first.cancelButton()->text(), QStringLiteral("Abbrechen"));
    first.cancelButton()->click();
    settle();
    EXPECT_TRUE(rig.store->zones().isEmpty());

    // Four saved, one deleted: three remain, one of them already called "Zone 4".
    for (const char *name : {"Zone 4", "B", "C", "D"})
        rig.store->add(QString::fromUtf8(name), {QStringLiteral("usb")});
    // Index 1 is "B", so "Zone 4" itself survives. The proposal is then 3 + 1, with no search for
    // a free number: two zones may carry the same name.
    rig.store->remove(rig.store->zones().at(1));
    EXPECT_EQ(rig.openNewZoneDialog().name(), QStringLiteral("Zone 4"));
}

TEST(ZonesSection, SavesTheTrimmedNameWithTheSelectedDevices)
{
    struct Case {
        QString typed;
        // Empty when nothing may be saved, which is the case for names that are blank after
        // trimming.
        std::optional<QString> saved;
    };
    const Case cases[] = {
        {QStringLiteral("  Küche  "), QStringLiteral("Küche")},
        {QStringLiteral("\u00A0\tBad\u2003"), QStringLiteral("Bad")},
        {QStringLiteral(" Ess zimmer "), QStringLiteral("Ess zimmer")},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("\u00A0\t"), std::nullopt},
        {QString(), std::nullopt},
    };
    SectionRig rig;
    rig.controller->setDeviceSelected(tvID, true);
    rig.controller->setDeviceSelected(usbID, true);
    // Compared below as a list, so the order of the devices counts as well as their number.
    const QStringList selected = rig.controller->selectedUIDs();
    for (const Case &c : cases) {
        // The cases share one store, which grows as they pass, so each one is measured against the
        // size just before it.
        const qsizetype before = rig.store->zones().size();
        ZoneNameDialog &dialog = rig.openNewZoneDialog();
        dialog.nameField()->setText(c.typed);
        dialog.saveButton()->click();
        settle();
        // The section has to forget the dialog whether or not a zone was saved, or the next case
        // would find the old one.
        EXPECT_EQ(rig.section->newZoneDialog(), nullptr);
        if (!c.saved) {
            EXPECT_EQ(rig.store->zones().size(), before) << c.typed.toStdString();
            continue;
        }
        // Stops the test when nothing was added, because last() needs a list that is not empty.
        ASSERT_EQ(rig.store->zones().size(), before + 1) << c.typed.toStdString();
        EXPECT_EQ(rig.store->zones().last().name, *c.saved);
        EXPECT_EQ(rig.store->zones().last().deviceUIDs, selected);
    }
}

// QString::trimmed() would not do here, since it also strips line breaks. In the third case the
// outer spaces go, but "\r\n" in front and U+2028 behind end the trimming and stay. Spaces inside
// a name are untouched, and text made of separators alone becomes empty.
TEST(ZonesSection, TrimsSpaceSeparatorsAndTabsButNotLineBreaks)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral(" \t\u00A0Flur\u202F\u3000"), QStringLiteral("Flur")},
        {QStringLiteral("\nFlur\n"), QStringLiteral("\nFlur\n")},
        {QStringLiteral(" \r\nFlur\u2028 "), QStringLiteral("\r\nFlur\u2028")},
        {QStringLiteral("a  b"), QStringLiteral("a  b")},
        {QStringLiteral(" \u00A0 "), QString()},
    };
    for (const auto &[text, trimmed] : cases)
        EXPECT_EQ(ZoneNameDialog::trimmedName(text), trimmed) << text.toStdString();
}

TEST(ZonesSection, ListsTheZonesInStoreOrderOrTheHint)
{
    SectionRig rig;
    EXPECT_FALSE(rig.section->hint()->isHidden());
    EXPECT_EQ(rig.section->hint()->text(), QStringLiteral("Geräte wählen und mit + als Zone sichern."));

    for (const char *name : {"Wohnzimmer", "Arbeit", "Bad"})
        rig.store->add(QString::fromUtf8(name), {QStringLiteral("usb")});
    // Read without settling: the hint and the list of rows must follow the store within add()
    // itself.
    EXPECT_TRUE(rig.section->hint()->isHidden());
    // Guards the index access below, which would otherwise run past the end.
    ASSERT_EQ(rig.section->rows().size(), 3);
    EXPECT_EQ(labelText(rig.row(0), "zoneName"), QStringLiteral("Wohnzimmer"));
    EXPECT_EQ(labelText(rig.row(1), "zoneName"), QStringLiteral("Arbeit"));
    EXPECT_EQ(labelText(rig.row(2), "zoneName"), QStringLiteral("Bad"));
    // Rows are laid out top to bottom in that order.
    settle();
    EXPECT_LT(rig.row(0).y(), rig.row(1).y());
    EXPECT_LT(rig.row(1).y(), rig.row(2).y());

    rig.store->remove(rig.store->zones().first());
    // The row of the removed zone may still be a child of the section until deferred deletions
    // have run.
    settle();
    ASSERT_EQ(rig.section->rows().size(), 2);
    EXPECT_EQ(labelText(rig.row(0), "zoneName"), QStringLiteral("Arbeit"));
    // Counts the child widgets and not the section's own list, which catches a row that was
    // dropped from the list but never deleted.
    EXPECT_EQ(rig.section->findChildren<ZoneRow *>().size(), 2);
}

TEST(ZonesSection, RowsShowCountHotKeyAndAvailability)
{
    // The label saved with the combo uses symbols, while the row is expected to read "Strg+Alt+K".
    // The row therefore must not show the saved label as it stands.
    const HotKeyCombo key{40, 0x1800, QStringLiteral("⌃⌥K")};
    SectionRig rig({zone(QStringLiteral("Party"),
                         {QStringLiteral("usb"), QStringLiteral("gone-1"), QStringLiteral("gone-2")}, key),
                    zone(QStringLiteral("Garten"), {QStringLiteral("gone-1"), QStringLiteral("gone-2")})});
    // The count covers all three saved devices, connected or not. One connected device, here
    // "usb", is enough to make the zone available.
    const ZoneRow &party = rig.row(0);
    EXPECT_EQ(labelText(party, "zoneDeviceCount"), QStringLiteral("· 3"));
    EXPECT_TRUE(labelShown(party, "zoneHotKey"));
    EXPECT_EQ(labelText(party, "zoneHotKey"), QStringLiteral("Strg+Alt+K"));
    EXPECT_TRUE(party.isAvailable());
    EXPECT_EQ(party.faceOpacity(), 1.0);
    EXPECT_EQ(party.toolTip(), QStringLiteral("Zone aktivieren"));

    // None of its two devices is connected, so the row is dimmed and its tooltip gives the reason.
    const ZoneRow &garden = rig.row(1);
    EXPECT_EQ(labelText(garden, "zoneDeviceCount"), QStringLiteral("· 2"));
    EXPECT_FALSE(labelShown(garden, "zoneHotKey"));
    EXPECT_FALSE(garden.isAvailable());
    EXPECT_DOUBLE_EQ(garden.faceOpacity(), 0.45);
    EXPECT_EQ(garden.toolTip(), QStringLiteral("Keine Geräte dieser Zone verbunden"));
    // Dimmed but not disabled, since a disabled widget would not receive the clicks that an
    // unavailable zone still has to take.
    EXPECT_TRUE(garden.isEnabled());

    // A device of the zone appears: the row follows.
    rig.hw.addOutput(20, QStringLiteral("gone-2"), QStringLiteral("Gartenbox"));
    rig.controller->refresh();
    // Read through the reference taken before the refresh: the row must be updated in place, not
    // replaced by a new one.
    EXPECT_EQ(garden.faceOpacity(), 1.0);
    EXPECT_EQ(garden.toolTip(), QStringLiteral("Zone aktivieren"));
}

TEST(ZonesSection, ClickingARowSwitchesItsZone)
{
    SectionRig rig({zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("usb"), QStringLiteral("hdmi")}),
                    zone(QStringLiteral("Weg"), {QStringLiteral("gone")})});
    ZoneRow &living = rig.row(0);
    ZoneRow &away = rig.row(1);
    // The icon's name is kept in a property, so the test can tell the icons apart without
    // comparing pixels.
    EXPECT_EQ(living.findChild<QLabel *>(QStringLiteral("zoneIcon"))->property("symbol"),
              QStringLiteral("square.stack.3d.up.fill"));

    // The gap between the count and the row's end takes the click too.
    const QPoint gap(living.width() - 30, living.height() / 2);
    QTest::mouseClick(&living, Qt::LeftButton, {}, gap);
    EXPECT_TRUE(rig.controller->isActive());
    EXPECT_EQ(rig.controller->activeZoneID(), living.zone().id);
    EXPECT_TRUE(living.isActiveZone());
    EXPECT_EQ(living.findChild<QLabel *>(QStringLiteral("zoneIcon"))->property("symbol"),
              QStringLiteral("play.circle.fill"));

    // The unavailable zone is still clickable: the output goes off and nothing else comes on.
    QTest::mouseClick(&away, Qt::LeftButton);
    EXPECT_FALSE(rig.controller->isActive());
    // An unavailable zone does not become the active one, although its row was clicked and the old
    // zone was ended.
    EXPECT_EQ(rig.controller->activeZoneID(), std::nullopt);
    EXPECT_FALSE(living.isActiveZone());
    EXPECT_EQ(living.findChild<QLabel *>(QStringLiteral("zoneIcon"))->property("symbol"),
              QStringLiteral("square.stack.3d.up.fill"));

    // The active zone's row switches the output off again.
    QTest::mouseClick(&living, Qt::LeftButton);
    // The next click proves something only if this one has really switched the zone on.
    ASSERT_TRUE(living.isActiveZone());
    QTest::mouseClick(&living, Qt::LeftButton);
    EXPECT_FALSE(rig.controller->isActive());
    EXPECT_FALSE(living.isActiveZone());
}

TEST(ZonesSection, ContextMenuActsOnItsZone)
{
    SectionRig rig({zone(QStringLiteral("Küche"), {QStringLiteral("usb")}),
                    zone(QStringLiteral("Bad"), {QStringLiteral("hdmi")})});
    ZoneRow &kitchen = rig.row(0);
    QStringList texts;
    for (const QAction *action : kitchen.contextMenu()->actions())
        texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    // Compares the whole list, so order, separator and the exact wording are all fixed by this
    // test.
    EXPECT_EQ(texts,
              (QStringList{QStringLiteral("Auswahl in diese Zone speichern"), QStringLiteral("Umbenennen…"),
                           QStringLiteral("Tastenkürzel…"), QStringLiteral("—"), QStringLiteral("Löschen")}));
    EXPECT_TRUE(kitchen.renameAction()->isEnabled());
    EXPECT_TRUE(kitchen.hotKeyAction()->isEnabled());
    EXPECT_TRUE(kitchen.deleteAction()->isEnabled());

    rig.controller->setDeviceSelected(builtinID, true);
    rig.controller->setDeviceSelected(tvID, true);
    // The selection replaces the zone's devices and is not added to them: "usb" gives way to the
    // built-in output and the TV, so the count reads 2 and not 3. The name stays.
    kitchen.saveSelectionAction()->trigger();
    EXPECT_EQ(rig.store->zones().first().deviceUIDs, rig.controller->selectedUIDs());
    EXPECT_EQ(rig.store->zones().first().name, QStringLiteral("Küche"));
    EXPECT_EQ(labelText(kitchen, "zoneDeviceCount"), QStringLiteral("· 2"));

    // Deleted at once, without asking; its open dialog goes with it.
    ZoneRow &bath = rig.row(1);
    bath.renameAction()->trigger();
    // A QPointer turns null when the dialog is destroyed. A plain pointer would dangle and could
    // not show that the dialog has gone.
    QPointer<ZoneNameDialog> dialog = bath.renameDialog();
    ASSERT_TRUE(dialog);
    bath.deleteAction()->trigger();
    // The store loses the zone before any events are processed; only the widgets wait for
    // settle(). From then on the reference to the second row must not be used.
    EXPECT_EQ(rig.store->zones().size(), 1);
    settle();
    EXPECT_FALSE(dialog);
    EXPECT_EQ(rig.section->rows().size(), 1);
}

TEST(ZonesSection, RenamingKeepsTheOldNameWhenBlank)
{
    SectionRig rig({zone(QStringLiteral("Küche"), {QStringLiteral("usb")})});
    ZoneRow &row = rig.row(0);
    // The cases build on each other. The third expects "Esszimmer" because the second has renamed
    // the zone by then; a blank name keeps whatever name is current, not the first one.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("  \u00A0"), QStringLiteral("Küche")},
        {QStringLiteral("\tEsszimmer "), QStringLiteral("Esszimmer")},
        {QString(), QStringLiteral("Esszimmer")},
    };
    for (const auto &[typed, expected] : cases) {
        row.renameAction()->trigger();
        ZoneNameDialog *dialog = row.renameDialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Zone umbenennen"));
        // The field starts with the current name, so saving without typing changes nothing.
        EXPECT_EQ(dialog->name(), rig.store->zones().first().name);
        dialog->nameField()->setText(typed);
        dialog->saveButton()->click();
        // The closed dialog has to be gone before the next round triggers the action again.
        settle();
        EXPECT_EQ(rig.store->zones().first().name, expected) << typed.toStdString();
        EXPECT_EQ(labelText(row, "zoneName"), expected);
    }
    // Cancelling drops the typed text even though it would have been a valid name.
    row.renameAction()->trigger();
    row.renameDialog()->nameField()->setText(QStringLiteral("Anders"));
    row.renameDialog()->cancelButton()->click();
    settle();
    EXPECT_EQ(rig.store->zones().first().name, QStringLiteral("Esszimmer"));
}

TEST(ZonesSection, HotKeySheetStaysOpenWhileItsZoneChanges)
{
    SectionRig rig({zone(QStringLiteral("Küche"), {QStringLiteral("usb")})});
    // Kept as a pointer to compare identities later, after the zone has changed.
    ZoneRow *row = &rig.row(0);
    row->hotKeyAction()->trigger();
    QPointer<HotKeySheet> sheet = row->hotKeySheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->recorder()->recordButton()->text(), QStringLiteral("Kein Kürzel"));

    sheet->recorder()->recordButton()->click();
    // Key code 40 with both modifiers. The result is true when the recorder takes the key for
    // itself, which it does only while recording, hence the click before.
    EXPECT_TRUE(rig.monitor.press(controlFlag | optionFlag, 40, QStringLiteral("k")));
    // Gives a deletion that was wrongly scheduled the chance to happen, so the check of the sheet
    // afterwards means something.
    settle();
    ASSERT_TRUE(sheet);
    // It must be the very same row: the sheet was opened from it, and recording a key changes the
    // zone while that sheet is still open.
    EXPECT_EQ(rig.section->rows().first(), row);
    // The modifiers passed in as 0xC0000 are stored as 0x1800, together with a readable label.
    EXPECT_EQ(rig.store->zones().first().hotKey, (HotKeyCombo{40, 0x1800, QStringLiteral("Strg+Alt+K")}));
    EXPECT_EQ(labelText(*row, "zoneHotKey"), QStringLiteral("Strg+Alt+K"));

    sheet->doneButton()->click();
    settle();
    EXPECT_FALSE(sheet);
    // Once the sheet is gone no key monitor may be left installed, or key presses would still be
    // caught.
    EXPECT_EQ(rig.monitor.installed(), 0u);
}

TEST(ZonesSection, BothNameDialogsLabelTheirFieldWhenItIsFilled)
{
    SectionRig rig({zone(QStringLiteral("Küche"), {QStringLiteral("usb")})});
    // Without a selection the "+" button is disabled and the first of the two dialogs could not be
    // opened.
    rig.controller->setDeviceSelected(usbID, true);
    for (const bool renaming : {false, true}) {
        SCOPED_TRACE(renaming ? "rename" : "new zone");
        ZoneNameDialog *dialog = nullptr;
        if (renaming) {
            rig.row(0).renameAction()->trigger();
            dialog = rig.row(0).renameDialog();
        } else {
            dialog = &rig.openNewZoneDialog();
        }
        ASSERT_NE(dialog, nullptr);
        // The positions compared below are settled only once the window has been laid out and
        // shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        // A placeholder disappears as soon as the field has text, and both dialogs open with text
        // in it, so a label of its own has to name the field.
        ASSERT_FALSE(dialog->nameField()->text().isEmpty());
        auto *label = dialog->findChild<QLabel *>(QStringLiteral("nameLabel"));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QStringLiteral("Name"));
        EXPECT_TRUE(label->isVisible());
        // The buddy link is what gives the field its name for screen readers.
        EXPECT_EQ(label->buddy(), dialog->nameField());
        // The label stands above the field without overlapping it.
        EXPECT_LE(label->geometry().bottom(), dialog->nameField()->geometry().top());
        dialog->cancelButton()->click();
        settle();
    }
}

TEST(ZonesSection, RowsAreCheckBoxesToScreenReadersCheckedWhileTheirZoneIsActive)
{
    const HotKeyCombo key{40, 0x1800, QStringLiteral("⌃⌥K")};
    SectionRig rig({zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("usb"), QStringLiteral("hdmi")}, key),
                    zone(QStringLiteral("Weg"), {QStringLiteral("gone")})});
    // Qt owns and caches these interfaces; they must not be deleted here and are valid only while
    // their rows exist.
    QAccessibleInterface *living = QAccessible::queryAccessibleInterface(&rig.row(0));
    QAccessibleInterface *away = QAccessible::queryAccessibleInterface(&rig.row(1));
    ASSERT_NE(living, nullptr);
    ASSERT_NE(away, nullptr);
    EXPECT_EQ(living->role(), QAccessible::CheckBox);
    EXPECT_EQ(living->text(QAccessible::Name), QStringLiteral("Wohnzimmer"));
    // The hot key is taken from the row's own label, so that what is read out and what is seen
    // cannot drift apart.
    EXPECT_EQ(living->text(QAccessible::Description),
              QStringLiteral("2 Geräte, Tastenkürzel %1, Zone aktivieren").arg(labelText(rig.row(0), "zoneHotKey")));
    // One device takes the singular, and without a hot key that part is left out altogether.
    EXPECT_EQ(away->text(QAccessible::Description), QStringLiteral("1 Gerät, Keine Geräte dieser Zone verbunden"));
    EXPECT_FALSE(living->state().checked);

    // Space switches the zone on and Return switches it off again, so both keys have to act like a
    // click.
    QTest::keyClick(&rig.row(0), Qt::Key_Space);
    EXPECT_TRUE(rig.row(0).isActiveZone());
    EXPECT_TRUE(living->state().checked);
    EXPECT_FALSE(away->state().checked);
    QTest::keyClick(&rig.row(0), Qt::Key_Return);
    EXPECT_FALSE(rig.controller->isActive());
    EXPECT_FALSE(living->state().checked) << "the row follows the controller, not its own clicks";

    // The icon-only "+" says what it does.
    QAccessibleInterface *add = QAccessible::queryAccessibleInterface(rig.section->addButton());
    EXPECT_EQ(add->text(QAccessible::Name), QStringLiteral("Aktuelle Auswahl als Zone sichern"));
}

TEST(ZonesSection, LongAndHugeZoneNamesAreCutAndToldInFull)
{
    // Far beyond what a label can reasonably lay out, so a row that used the full name would show
    // up in this test.
    QString huge(3'000'000, u'Z');
    SectionRig rig(
        {zone(huge, {QStringLiteral("usb")}), zone(QStringLiteral("Erste\nZweite"), {QStringLiteral("usb")})});
    auto *name = rig.row(0).findChild<ui::ElidedLabel *>(QStringLiteral("zoneName"));
    ASSERT_NE(name, nullptr);
    // The text is the first kDisplayNameLimit characters and one ellipsis. This cut comes before
    // the one for width, which isElided() reports.
    EXPECT_EQ(name->text(), QString(ui::kDisplayNameLimit, u'Z') + u'…');
    EXPECT_EQ(rig.row(0).accessibleName(), name->text());
    EXPECT_TRUE(name->isElided());
    EXPECT_EQ(name->toolTip(), name->text());
    EXPECT_EQ(rig.store->zones().first().name.size(), huge.size()) << "the stored name stays as it is";
    // A line break becomes a space, which keeps the row to a single line.
    EXPECT_EQ(labelText(rig.row(1), "zoneName"), QStringLiteral("Erste Zweite"));
    // The row is no wider than the window it is in.
    EXPECT_LE(rig.row(0).minimumSizeHint().width(), rig.section->width());
    EXPECT_LE(rig.row(0).geometry().right(), rig.section->contentsRect().right());

    // Renaming shows the cut name; saved unedited, the stored name stays whole.
    rig.row(0).renameAction()->trigger();
    ASSERT_NE(rig.row(0).renameDialog(), nullptr);
    EXPECT_EQ(rig.row(0).renameDialog()->name(), name->text());
    rig.row(0).renameDialog()->saveButton()->click();
    settle();
    // If the dialog wrote its field back unconditionally, the three million characters would now
    // be replaced by the cut name.
    EXPECT_EQ(rig.store->zones().first().name, huge);
    rig.row(0).renameAction()->trigger();
    rig.row(0).renameDialog()->nameField()->setText(QStringLiteral("Kurz"));
    rig.row(0).renameDialog()->saveButton()->click();
    settle();
    // Once the text has really been edited, it replaces the whole stored name.
    EXPECT_EQ(rig.store->zones().first().name, QStringLiteral("Kurz"));
}

TEST(ZonesSection, DeletingIsMarkedAsDestructiveInBothAppearances)
{
    for (const QPalette &palette : {appearance::lightPalette(), appearance::darkPalette()}) {
        // Set before the rig is built, so that row, menu and icon are made under this palette.
        QApplication::setPalette(palette);
        SectionRig rig({zone(QStringLiteral("Küche"), {QStringLiteral("usb")})});
        const ZoneRow &row = rig.row(0);
        // Only deleting carries an icon, which sets it apart from the other entries.
        for (QAction *action : {row.saveSelectionAction(), row.renameAction(), row.hotKeyAction()})
            EXPECT_TRUE(action->icon().isNull()) << action->text().toStdString();
        const QIcon bin = row.deleteAction()->icon();
        ASSERT_FALSE(bin.isNull());
        // The drawn colour of the bin: red, and plain to see on the menu.
        const QImage drawn = bin.pixmap(QSize(16, 16)).toImage();
        // An invalid colour stands for "not found yet" and also ends the outer loop once a pixel
        // has been taken.
        QColor ink;
        // Takes the first fully opaque pixel. Pixels at smoothed edges are partly transparent and
        // would not give the pure drawing colour.
        for (int y = 0; y < drawn.height() && !ink.isValid(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (drawn.pixelColor(x, y).alpha() == 255) {
                    ink = drawn.pixelColor(x, y);
                    break;
                }
        ASSERT_TRUE(ink.isValid());
        // Red has to lead green and blue by more than 80 of 255 steps each, which leaves the exact
        // shade open.
        EXPECT_GT(ink.red(), ink.green() + 80);
        EXPECT_GT(ink.red(), ink.blue() + 80);
        const QPalette menu = row.contextMenu()->palette();
        // The contrast has to hold against both background roles, whichever of them the menu is
        // painted with.
        EXPECT_GE(ui::contrastRatio(ink, menu.color(QPalette::Window)), ui::kTextContrast);
        EXPECT_GE(ui::contrastRatio(ink, menu.color(QPalette::Base)), ui::kTextContrast);
        // Under the pointer, on the accent, it takes the highlighted text's colour.
        const QImage selected = bin.pixmap(QSize(16, 16), QIcon::Active).toImage();
        // One opaque pixel in exactly the highlighted text's colour is enough; the icon's smoothed
        // edges may differ.
        bool highlighted = false;
        for (int y = 0; y < selected.height(); ++y)
            for (int x = 0; x < selected.width(); ++x)
                highlighted = highlighted
                    || (selected.pixelColor(x, y).alpha() == 255
                        && selected.pixelColor(x, y) == menu.color(QPalette::HighlightedText));
        EXPECT_TRUE(highlighted);
    }
    // The palette belongs to the whole application; a default QPalette gives it back to the
    // system's, so later tests are not affected.
    QApplication::setPalette(QPalette());
}

TEST(ZonesSection, ThePlusButtonKeepsNoHoverOnceItsDialogHasClosed)
{
    SectionRig rig;
    rig.controller->setDeviceSelected(usbID, true);
    QToolButton *add = rig.section->addButton();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.window.get()));
    // The reference picture, taken before the button is told of any pointer.
    const QImage plain = add->grab().toImage();
    // The pointer went over to the dialog's buttons while the window it left was blocked: on X11
    // the button is never told.
    QCursor::setPos(rig.window->mapToGlobal(QPoint(20, 250)));
    settle();
    // Sets by hand the flag that a missed leave event would have left behind, while the real
    // pointer rests in the empty part of the window.
    add->setAttribute(Qt::WA_UnderMouse);
    add->update();
    // If hovering changed nothing in the picture, the final comparison would pass without proving
    // anything.
    ASSERT_NE(add->grab().toImage(), plain) << "a plate under the pointer";

    add->click();
    ZoneNameDialog *dialog = rig.section->newZoneDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->cancelButton()->click();
    settle();
    // Both are needed: the flag must be cleared, and the button must also have been drawn without
    // the plate.
    EXPECT_FALSE(add->underMouse());
    EXPECT_EQ(add->grab().toImage(), plain);
}
