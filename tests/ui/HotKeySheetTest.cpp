/*
 * Tests the key recorder and the sheet around it, from a key press to the bytes written to the
 * preferences. A click on the record button starts a recording; a key monitor then gets a key
 * before the focused widget does, and the recorder either swallows it or turns it into a
 * combination, which the sheet passes on to the zone store. Some tests feed raw flags and key
 * codes through a fake monitor, others send Qt key events through the real one. The latter depend
 * on focus, so a window must be active before a key is pressed.
 */
#include "ui/HotKeySheet.h"
#include "platform/keyboard/LocalKeyMonitor.h"
#include "ui/HotKeyRecorder.h"
#include "zones/ZoneStore.h"

#include "FakeKeyMonitor.h"
#include "MemoryPreferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// The preferences key of the stored zones; the write counts and the JSON checks below both look
// here.
const QString zonesKey = QStringLiteral("orvalune.zones.v1");
// Modifier flags as a monitor reports them. They differ from the bits a combination stores:
// control and option together are 0xC0000 here and 0x1800 in a HotKeyCombo.
constexpr std::uint64_t controlFlag = 0x40000, optionFlag = 0x80000, capsLockFlag = 0x10000;

// Waits until the platform has given the window the keyboard focus.
bool focused(QWidget &window)
{
    // Activation is asynchronous, so the focus is polled while events are processed; false means
    // that the wait timed out.
    return QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == window.windowHandle(); });
}

// Stands in for the main window: a text field that has the focus whenever no sheet does.
struct AppWindow {
    // Must stay above field, whose initializer takes it as the parent; the widget then owns the
    // field and deletes it.
    QWidget widget;
    QLineEdit *field = new QLineEdit(&widget);

    AppWindow()
    {
        widget.resize(400, 300);
        auto *layout = new QVBoxLayout(&widget);
        layout->addWidget(field);
        widget.show();
        widget.activateWindow();
        // press() sends to the focus window, so both waits must end before a test types. They are
        // EXPECTs because a googletest ASSERT returns from the function, which a constructor does
        // not allow.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&widget));
        EXPECT_TRUE(focused(widget));
        field->setFocus();
    }
};

// Presses a key in whatever window has the focus, as the platform would.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // Looked up for each press, so the key goes to the sheet or to the main window, depending on
    // which has the focus.
    QWindow *window = QGuiApplication::focusWindow();
    // A failure leaves only this helper; the calling test runs on.
    ASSERT_NE(window, nullptr);
    QTest::keyClick(window, key, modifiers);
}

bool clearShown(const HotKeyRecorder &recorder)
{
    // Asks for the button's own state, because isVisible() would be false in tests that never put
    // the recorder on screen.
    return !recorder.clearButton()->isHidden();
}

HotKeyCombo combo(quint32 keyCode, quint32 modifiers, const QString &display)
{
    return {keyCode, modifiers, display};
}

} // namespace

TEST(HotKeyRecorder, LabelAndClearButtonFollowTheCombination)
{
    FakeKeyMonitor monitor;
    HotKeyRecorder recorder(&monitor, std::nullopt);
    EXPECT_EQ(recorder.recordButton()->text(), QStringLiteral("Kein Kürzel"));
    EXPECT_FALSE(clearShown(recorder));
    EXPECT_EQ(recorder.clearButton()->toolTip(), QStringLiteral("Kürzel entfernen"));
    EXPECT_GE(recorder.recordButton()->sizeHint().width(), 120 + 24);

    // The label is built from the codes, whatever text the combination carries.
    recorder.setCombo(combo(40, 0x1800, QStringLiteral("⌃⌥K")));
    EXPECT_EQ(recorder.recordButton()->text(), QStringLiteral("Strg+Alt+K"));
    EXPECT_TRUE(clearShown(recorder));

    // Clearing while recording keeps the recording and its label.
    QSignalSpy changes(&recorder, &HotKeyRecorder::comboChanged);
    recorder.recordButton()->click();
    recorder.clearButton()->click();
    EXPECT_EQ(recorder.combo(), std::nullopt);
    // The spy was set up after setCombo(), so this one signal is the clearing alone.
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.recordButton()->text(), QStringLiteral("Taste drücken…"));
    EXPECT_FALSE(clearShown(recorder));
    // The second click ends the recording, and the label falls back to the combination, which is
    // now empty.
    recorder.recordButton()->click();
    EXPECT_EQ(recorder.recordButton()->text(), QStringLiteral("Kein Kürzel"));
}

TEST(HotKeyRecorder, KeysWithoutCommandOptionOrControlAreConsumedAndRecordingGoesOn)
{
    AppWindow window;
    keyboard::LocalKeyMonitor monitor;
    auto *recorder = new HotKeyRecorder(&monitor, std::nullopt, &window.widget);
    window.widget.layout()->addWidget(recorder);
    QSignalSpy changes(recorder, &HotKeyRecorder::comboChanged);
    recorder->recordButton()->click();
    // The field must hold the focus: a key that slipped past the monitor would then show up as
    // text in it.
    window.field->setFocus();

    // Shift alone does not make a combination, and while recording Escape does not cancel,
    // Backspace does not clear and Return does not confirm.
    const std::pair<Qt::Key, Qt::KeyboardModifiers> presses[] = {
        {Qt::Key_A, Qt::NoModifier},         {Qt::Key_A, Qt::ShiftModifier},   {Qt::Key_Escape, Qt::NoModifier},
        {Qt::Key_Backspace, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier},
    };
    for (const auto &[key, modifiers] : presses) {
        press(key, modifiers);
        EXPECT_TRUE(recorder->isRecording()) << key;
    }
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(window.field->text(), QString());
    EXPECT_EQ(recorder->recordButton()->text(), QStringLiteral("Taste drücken…"));

    // Control and Alt are enough: Space has the code 49, and the two modifiers become 0x1800.
    press(Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(recorder->isRecording());
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(recorder->combo(), combo(49, 0x1800, QStringLiteral("Strg+Alt+Leertaste")));
    EXPECT_EQ(recorder->recordButton()->text(), QStringLiteral("Strg+Alt+Leertaste"));
    // The captured press reached nothing; the next one reaches the field again.
    EXPECT_EQ(window.field->text(), QString());
    // Typing works again only if the capture also took the recorder's handler off the monitor.
    press(Qt::Key_B);
    EXPECT_EQ(window.field->text(), QStringLiteral("b"));
}

TEST(HotKeyRecorder, ClickingAgainEndsTheRecordingAndKeepsTheCombination)
{
    AppWindow window;
    keyboard::LocalKeyMonitor monitor;
    auto *recorder = new HotKeyRecorder(&monitor, combo(40, 0x1800, QStringLiteral("⌃⌥K")), &window.widget);
    window.widget.layout()->addWidget(recorder);
    recorder->recordButton()->click();
    window.field->setFocus();
    // Without a modifier this Q is swallowed, so the recording is still open when the next click
    // ends it.
    press(Qt::Key_Q);
    recorder->recordButton()->click();

    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->combo(), combo(40, 0x1800, QStringLiteral("⌃⌥K")));
    window.field->setFocus();
    press(Qt::Key_Q);
    // One "q" and not two: the press made during the recording never arrived.
    EXPECT_EQ(window.field->text(), QStringLiteral("q"));
}

TEST(HotKeyRecorder, CapturesOnlyWhatCanBecomeAHotKey)
{
    FakeKeyMonitor monitor;
    HotKeyRecorder recorder(&monitor, std::nullopt);
    recorder.recordButton()->click();
    ASSERT_EQ(monitor.installed(), 1u);

    // A key outside the reference keyboard could never be registered.
    EXPECT_TRUE(monitor.press(controlFlag, keys::unknownKeyCode, QStringLiteral("ö")));
    // The press was reported as consumed although nothing was captured. Control was held, so it is
    // the key code alone that rules it out.
    EXPECT_TRUE(recorder.isRecording());
    // Bits below the device-independent mask and caps lock are not part of the combination.
    EXPECT_TRUE(monitor.press(controlFlag | optionFlag | capsLockFlag | 0x100, 40, QStringLiteral("k")));
    // The flags add up to 0xD0100. Without caps lock (0x10000) and the low bit 0x100, 0xC0000
    // remains, which is stored as 0x1800.
    EXPECT_EQ(recorder.combo(), combo(40, 0x1800, QStringLiteral("Strg+Alt+K")));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(monitor.installed(), 0u);
}

TEST(HotKeyRecorder, WithoutAMonitorItWaitsUntilClickedAgain)
{
    FakeKeyMonitor monitor;
    // Makes the fake decline the handler, so the recorder has to keep its recording state without
    // one.
    monitor.refuse = true;
    HotKeyRecorder recorder(&monitor, std::nullopt);
    recorder.recordButton()->click();
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.recordButton()->text(), QStringLiteral("Taste drücken…"));
    recorder.recordButton()->click();
    EXPECT_FALSE(recorder.isRecording());
    // Nothing was installed, so ending the recording must not ask the monitor to remove anything.
    EXPECT_EQ(monitor.removes, 0);

    // A null monitor is allowed too: the recording starts, with no keys to hear.
    HotKeyRecorder unmonitored(nullptr, std::nullopt);
    unmonitored.recordButton()->click();
    EXPECT_TRUE(unmonitored.isRecording());
}

TEST(HotKeyRecorder, LeavingTheScreenOrGoingAwayRemovesTheMonitor)
{
    // Lives outside the inner block, so that it can still be asked after the window and its
    // recorder are gone.
    FakeKeyMonitor monitor;
    {
        QWidget window;
        auto *recorder = new HotKeyRecorder(&monitor, std::nullopt, &window);
        window.show();
        recorder->recordButton()->click();
        ASSERT_EQ(monitor.installed(), 1u);
        window.hide();
        // Hiding the window ends the recording as well; showing it again does not resume it, hence
        // the second click below.
        EXPECT_EQ(monitor.installed(), 0u);
        EXPECT_FALSE(recorder->isRecording());

        window.show();
        recorder->recordButton()->click();
        ASSERT_EQ(monitor.installed(), 1u);
    }
    // The window was destroyed in the middle of a recording. A handler left behind would call into
    // a recorder that no longer exists.
    EXPECT_EQ(monitor.installed(), 0u);
}

namespace {

// A store with one zone and an open sheet for it. Members are destroyed in reverse order, so the
// window takes its child sheet down while the monitor, the store and the preferences are still
// there.
struct SheetRig {
    MemoryPreferences preferences;
    ZoneStore store{preferences};
    keyboard::LocalKeyMonitor monitor;
    AppWindow window;
    // Owned by the window, not by the rig; it may be gone once the sheet has closed.
    HotKeySheet *sheet = nullptr;

    explicit SheetRig(const std::optional<HotKeyCombo> &hotKey = std::nullopt)
    {
        store.add(QStringLiteral("Wohnzimmer"), {QStringLiteral("usb")});
        if (hotKey)
            store.setHotKey(hotKey, store.zones().first());
        // The zone is read back after setHotKey(), so the sheet starts with the stored combination
        // and not with the zone as it was first added.
        sheet = new HotKeySheet(store, store.zones().first(), &monitor, &window.widget);
        // open() returns at once, unlike exec(), so the test can go on driving the sheet.
        sheet->open();
        EXPECT_TRUE(focused(*sheet));
    }

    int writes() const { return preferences.writes(zonesKey); }

    QJsonObject storedZone() const
    {
        // Parses the bytes in the preferences instead of asking the store, so a change held only
        // in memory would not pass.
        const QJsonArray zones = QJsonDocument::fromJson(preferences.data(zonesKey).value_or(QByteArray())).array();
        return zones.first().toObject();
    }

    HotKeyRecorder &recorder() const { return *sheet->recorder(); }
};

} // namespace

TEST(HotKeySheet, ShowsTheZoneAndItsCombination)
{
    SheetRig rig;
    EXPECT_EQ(rig.sheet->findChild<QLabel *>(QStringLiteral("title"))->text(),
              QStringLiteral("Tastenkürzel für „Wohnzimmer“"));
    const auto *explanation = rig.sheet->findChild<QLabel *>(QStringLiteral("explanation"));
    EXPECT_EQ(explanation->text(),
              QStringLiteral("Aktiviert diese Zone systemweit – auch wenn Orvalune im Hintergrund "
                             "ist. Mindestens Strg, Alt oder Super verwenden."));
    EXPECT_TRUE(explanation->wordWrap());
    // At the sheet's fixed width the text wraps; the label must be tall enough for all its lines,
    // or the last would be cut off.
    EXPECT_GE(explanation->height(), explanation->heightForWidth(explanation->width()));
    EXPECT_EQ(rig.sheet->width(), 320);
    EXPECT_EQ(rig.sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(rig.sheet->doneButton()->isDefault());
    EXPECT_EQ(rig.recorder().recordButton()->text(), QStringLiteral("Kein Kürzel"));
    EXPECT_EQ(rig.writes(), 1); // only the zone's creation
}

TEST(HotKeySheet, SavesEveryChangeAtOnce)
{
    SheetRig rig;
    // Creating the zone has already written once, so the checks below count from here.
    const int before = rig.writes();
    rig.recorder().recordButton()->click();
    press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);

    // Stored before "Fertig".
    EXPECT_TRUE(rig.sheet->isVisible());
    EXPECT_EQ(rig.writes(), before + 1);
    const QJsonObject hotKey = rig.storedZone().value(QStringLiteral("hotKey")).toObject();
    EXPECT_EQ(hotKey.value(QStringLiteral("keyCode")).toInt(), 40);
    EXPECT_EQ(hotKey.value(QStringLiteral("modifiers")).toInt(), 0x1800);
    EXPECT_EQ(hotKey.value(QStringLiteral("display")).toString(), QStringLiteral("Strg+Alt+K"));
    EXPECT_EQ(rig.recorder().recordButton()->text(), QStringLiteral("Strg+Alt+K"));

    // The same combination again is no change.
    rig.recorder().recordButton()->click();
    press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    // The recording ended with a capture, yet an equal combination costs no second write.
    EXPECT_EQ(rig.writes(), before + 1);

    rig.recorder().clearButton()->click();
    EXPECT_EQ(rig.writes(), before + 2);
    // A cleared combination leaves the key out of the JSON altogether.
    EXPECT_FALSE(rig.storedZone().contains(QStringLiteral("hotKey")));
    EXPECT_EQ(rig.store.zones().first().hotKey, std::nullopt);
}

TEST(HotKeySheet, ReturnWhileRecordingNeitherClosesNorCaptures)
{
    SheetRig rig;
    rig.recorder().recordButton()->click();
    // Return would press the default button and close the sheet if the monitor did not take it
    // first.
    press(Qt::Key_Return);
    EXPECT_TRUE(rig.sheet->isVisible());
    EXPECT_TRUE(rig.recorder().isRecording());
    EXPECT_EQ(rig.recorder().combo(), std::nullopt);

    // Idle, Return is the default button's.
    rig.recorder().recordButton()->click();
    // Closing may delete the sheet, which would leave rig.sheet dangling; the QPointer turns null
    // instead.
    QPointer<HotKeySheet> sheet = rig.sheet;
    press(Qt::Key_Return);
    EXPECT_TRUE(!sheet || !sheet->isVisible());
}

TEST(HotKeySheet, ClosingWhileRecordingKeepsTheCombinationAndGivesKeysBack)
{
    const HotKeyCombo stored = combo(126, 0x0300, QStringLiteral("⇧⌘↑"));
    SheetRig rig(stored);
    // Code 126 gives the arrow and 0x0300 gives shift and command, shown here as Umschalt and
    // Super.
    EXPECT_EQ(rig.recorder().recordButton()->text(), QStringLiteral("Umschalt+Super+↑"));
    const int before = rig.writes();
    rig.recorder().recordButton()->click();
    ASSERT_TRUE(rig.recorder().isRecording());

    // Closes the sheet with the recording still running, which must neither store nor clear
    // anything.
    rig.sheet->reject();
    EXPECT_EQ(rig.writes(), before);
    EXPECT_EQ(rig.store.zones().first().hotKey, stored);

    rig.window.widget.activateWindow();
    ASSERT_TRUE(focused(rig.window.widget));
    rig.window.field->setFocus();
    // Reaches the field only if closing also ended the monitoring.
    press(Qt::Key_Z);
    EXPECT_EQ(rig.window.field->text(), QStringLiteral("z"));
}

TEST(HotKeySheet, AZoneStoredInTheGlyphFormShowsAndKeepsItsCombination)
{
    MemoryPreferences preferences;
    // Puts the JSON in place without counting as a write. Its modifiers, 6144, are 0x1800 in
    // decimal.
    preferences.plant(zonesKey,
                      QByteArray(R"([{"id":"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8","name":"Küche",)"
                                 R"("deviceUIDs":["usb"],)"
                                 R"("hotKey":{"keyCode":40,"modifiers":6144,"display":"⌃⌥K"}}])"));
    ZoneStore store(preferences);
    ASSERT_EQ(store.zones().size(), 1);
    keyboard::LocalKeyMonitor monitor;
    AppWindow window;
    auto *sheet = new HotKeySheet(store, store.zones().first(), &monitor, &window.widget);
    sheet->open();
    ASSERT_TRUE(focused(*sheet));
    EXPECT_EQ(sheet->recorder()->recordButton()->text(), QStringLiteral("Strg+Alt+K"));

    // Capturing the combination it already has is no change, whatever form it was stored in.
    sheet->recorder()->recordButton()->click();
    press(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(sheet->recorder()->isRecording());
    // Still zero, so neither loading the old form, nor opening the sheet, nor the repeated capture
    // rewrote the zone.
    EXPECT_EQ(preferences.writes(zonesKey), 0);
    EXPECT_EQ(store.zones().first().hotKey, combo(40, 0x1800, QStringLiteral("Strg+Alt+K")));
}
