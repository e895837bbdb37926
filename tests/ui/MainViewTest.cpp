/*
 * Drives the main window by clicks, drags, keys and direct controller calls against simulated
 * hardware, then checks what the widgets show and what reached the hardware. A test builds its own
 * rig, prepares devices, failures or preferences, has the window made, acts, and calls settle()
 * before it looks at results that arrive through the event loop. Widgets are found by object name,
 * so those names are part of what is tested. The helpers turn the hardware's call log, the painted
 * pixels and the row order into values that can be compared. The application palette outlives a
 * rig, so the test that changes it also puts it back.
 */
#include "MainWindowTestSupport.h"

#include "tone/ToneGenerator.h"
#include "ui/Appearance.h"
#include "ui/LevelMeter.h"
#include "ui/Styles.h"
#include "ui/ZonesSection.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

using Op = SimulatedHardware::Op;
using R = WindowRig;

namespace {

// Buttons are tried first and labels second, so one helper serves both kinds. The label result is
// used directly, so the name has to belong to one of the two.
QString text(const WindowRig &rig, const char *name)
{
    if (auto *button = rig.find<QAbstractButton>(QString::fromLatin1(name)))
        return button->text();
    return rig.find<QLabel>(QString::fromLatin1(name))->text();
}

// Only writes to element 0 of the one device are kept, in the order of the log. A write addressed
// to another element or another device does not count as a step of the drag.
std::vector<float> volumeWrites(const SimulatedHardware &hw, hal::AudioObjectID id)
{
    std::vector<float> writes;
    for (const auto &call : hw.callsOf(Op::Set, hal::kAudioDevicePropertyVolumeScalar))
        if (call.object == id && call.address.element == 0)
            writes.push_back(call.value.toFloat());
    return writes;
}

// Turns the wheel over the widget's centre; true when the widget took the event.
bool wheel(QWidget *widget, int angle)
{
    // The same point is given in widget and in global coordinates, as the event needs both. The
    // angle is in eighths of a degree, so 120 is 15 degrees, one notch of a common wheel.
    const QPointF centre = QRectF(widget->rect()).center();
    QWheelEvent event(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // sendEvent() delivers before it returns, so the event can live on the stack and its accepted
    // flag already holds the widget's answer.
    QCoreApplication::sendEvent(widget, &event);
    return event.isAccepted();
}

// The count covers the whole call log, including the creation made by activation itself. Tests
// that look for rebuilds therefore subtract a value taken beforehand.
size_t aggregatesCreated(const SimulatedHardware &hw)
{
    return hw.callsOf(Op::Create).size();
}

// How much is drawn on the widget: the summed difference of every pixel from the colour most of
// them have, the background.
double ink(QWidget *widget)
{
    // The widget must have a size: an image without pixels leaves no colour to pick as the
    // background.
    const QImage image = widget->grab().toImage();
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    const QRgb background = std::max_element(counts.cbegin(), counts.cend()).key();
    double sum = 0;
    // Differences are taken in grey levels. Text of grey 40 on a background of 240 adds 200 per
    // pixel; painted at opacity 0.4 it comes out near 160 and adds 80. The ratio of two
    // measurements thus gives the opacity.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            sum += std::abs(qGray(image.pixel(x, y)) - qGray(background));
    return sum;
}

} // namespace

// Walks one window through idle, selected, active and idle again. The steps build on each other:
// the selection made first is what gets locked, dimmed or given meters later.
TEST(MainView, FooterHeaderAndRowsFollowActivation)
{
    R rig;
    rig.make();
    auto *activate = rig.find<QPushButton>(QStringLiteral("activateButton"));
    auto *deactivate = rig.find<QPushButton>(QStringLiteral("deactivateButton"));
    auto *pill = rig.find(QStringLiteral("activePill"));
    auto *reload = rig.find<QToolButton>(QStringLiteral("reloadButton"));

    EXPECT_EQ(activate->text(), QStringLiteral("Aktivieren"));
    // With nothing ticked there is nothing to activate, so the button is visible but disabled.
    EXPECT_FALSE(activate->isEnabled());
    EXPECT_TRUE(activate->isVisible());
    EXPECT_FALSE(deactivate->isVisible());
    EXPECT_FALSE(pill->isVisible());
    EXPECT_TRUE(reload->isEnabled());
    EXPECT_EQ(reload->toolTip(), QStringLiteral("Geräte neu laden"));

    rig.tap(R::usbID);
    rig.tap(R::headsetID);
    rig.tap(R::hdmiID);
    EXPECT_EQ(rig.controller->selected(), (DeviceIDSet{R::usbID, R::headsetID, R::hdmiID}));
    EXPECT_EQ(activate->text(), QStringLiteral("Aktivieren (3)"));
    EXPECT_TRUE(activate->isEnabled());
    // A second tap unticks the device, which leaves HDMI as the one unselected row for the dimming
    // checks below.
    rig.tap(R::hdmiID);
    EXPECT_EQ(activate->text(), QStringLiteral("Aktivieren (2)"));

    // The reference has to be measured before activation, while the unselected row is still
    // painted at full strength.
    QWidget *hdmiLine = rig.row(R::hdmiID)->findChild<QWidget *>(QStringLiteral("firstLine"));
    const double undimmed = ink(hdmiLine);
    QTest::mouseClick(activate, Qt::LeftButton);
    rig.settle();
    ASSERT_TRUE(rig.controller->isActive());
    EXPECT_FALSE(activate->isVisible());
    EXPECT_TRUE(deactivate->isVisible());
    EXPECT_EQ(deactivate->text(), QStringLiteral("Deaktivieren"));
    EXPECT_EQ(deactivate->property("buttonTint").value<QColor>(), ui::redColor());
    EXPECT_TRUE(pill->isVisible());
    EXPECT_EQ(text(rig, "activePillText"), QStringLiteral("Aktiv"));
    EXPECT_EQ(pill->property("pillFill").value<QColor>(), ui::withAlpha(ui::withAlpha(ui::greenColor(), 0.25), 0.18));
    // The device list cannot be reloaded while the output is active; the button comes back after
    // deactivation.
    EXPECT_FALSE(reload->isEnabled());

    // Locked: taps change nothing, the unselected row is dimmed, the selected ones show meters.
    rig.tap(R::hdmiID);
    rig.tap(R::usbID);
    EXPECT_EQ(rig.controller->selected(), (DeviceIDSet{R::usbID, R::headsetID}));
    EXPECT_DOUBLE_EQ(rig.row(R::hdmiID)->drawnOpacity(), 0.4);
    EXPECT_DOUBLE_EQ(rig.row(R::usbID)->drawnOpacity(), 1.0);
    // Its name, kind and symbols are painted that much fainter.
    EXPECT_NEAR(ink(hdmiLine) / undimmed, 0.4, 0.05);
    EXPECT_EQ(rig.row(R::hdmiID)->meter(), nullptr);
    for (auto id : {R::usbID, R::headsetID}) {
        LevelMeter *meter = rig.row(id)->meter();
        ASSERT_NE(meter, nullptr);
        EXPECT_TRUE(meter->isVisible());
        EXPECT_FALSE(meter->isAnimating()) << "at rest until its device is heard";
        EXPECT_EQ(meter->barCount(), 5);
        EXPECT_EQ(meter->maxHeight(), 16.0);
    }
    // Levels are watched by the device's string name, not by its numeric id, and only for the
    // selected devices. HDMI is absent because it was unticked.
    EXPECT_EQ(rig.levels.watched(), (QSet<QString>{QStringLiteral("usb-speaker"), QStringLiteral("bt-headset")}));
    rig.levels.peak(QStringLiteral("usb-speaker"), 0.7f);
    // The level travels as a float and is widened, so the expected value is widened too. Compared
    // with the double 0.7 it would fail, since 0.7f is about 0.69999999.
    EXPECT_DOUBLE_EQ(rig.row(R::usbID)->meter()->level(), double(0.7f));
    EXPECT_TRUE(rig.row(R::usbID)->meter()->isAnimating());

    // Hidden, the meters stop drawing; shown again, they resume.
    QPointer<LevelMeter> meter = rig.row(R::usbID)->meter();
    rig.view->hide();
    EXPECT_FALSE(meter->isAnimating());
    rig.view->show();
    EXPECT_TRUE(meter->isAnimating());

    QTest::mouseClick(deactivate, Qt::LeftButton);
    rig.settle();
    EXPECT_FALSE(rig.controller->isActive());
    EXPECT_TRUE(activate->isVisible());
    EXPECT_FALSE(pill->isVisible());
    EXPECT_TRUE(reload->isEnabled());
    // The row lets go of its meter at once, while the widget itself lives on until it has faded.
    // That is why the test holds its own QPointer to it.
    EXPECT_EQ(rig.row(R::usbID)->meter(), nullptr);
    EXPECT_TRUE(rig.levels.watched().isEmpty());
    EXPECT_DOUBLE_EQ(rig.row(R::hdmiID)->drawnOpacity(), 1.0);
    // The fading meter goes away for good and leaves no timer behind.
    QTRY_VERIFY_WITH_TIMEOUT(meter.isNull(), 2000);
}

// The footer says what the last activation, zone switch or rebuild came to, until the next action.
TEST(MainView, FailuresAreShownUntilTheNextAction)
{
    R rig;
    rig.make();
    auto *notice = rig.find(QStringLiteral("statusNotice"));
    auto *activate = rig.find<QPushButton>(QStringLiteral("activateButton"));
    // Returns an empty string for a hidden notice, so comparing with QString() checks that nothing
    // is shown, whatever text the label may still hold.
    auto said = [&] { return notice->isVisible() ? text(rig, "statusNoticeText") : QString(); };
    EXPECT_FALSE(notice->isVisible());

    rig.tap(R::usbID);
    // The empty fields leave the failure tied to the creation step alone, with no particular
    // object or property named.
    rig.hw.fail({Op::Create, {}, {}, {}, hal::kAudioHardwareUnspecifiedError});
    // Whatever the failing creation prints is captured and dropped, which keeps it out of the test
    // output. Google Test allows one stdout capture at a time, so it has to be closed before the
    // next one begins.
    testing::internal::CaptureStdout();
    QTest::mouseClick(activate, Qt::LeftButton);
    testing::internal::GetCapturedStdout();
    rig.settle();
    EXPECT_FALSE(rig.controller->isActive());
    EXPECT_TRUE(activate->isVisible());
    EXPECT_FALSE(rig.find(QStringLiteral("activePill"))->isVisible());
    EXPECT_EQ(rig.row(R::usbID)->meter(), nullptr);
    EXPECT_EQ(said(), QStringLiteral("Multi-Output-Gerät konnte nicht erstellt werden."));
    EXPECT_TRUE(notice->property("problem").toBool());
    EXPECT_EQ(notice->property("symbol").toString(), QStringLiteral("exclamationmark.triangle.fill"));

    // A member left out by the server is named.
    rig.tap(R::headsetID);
    EXPECT_EQ(said(), QString()) << "the tick was the next action";
    rig.hw.clearFailures();
    rig.hw.membersLeftOut = {QStringLiteral("bt-headset")};
    QTest::mouseClick(activate, Qt::LeftButton);
    rig.settle();
    ASSERT_TRUE(rig.controller->isActive());
    // Two devices are ticked and one is left out, so the text counts 1. The output is active all
    // the same, yet the notice is still marked as a problem.
    EXPECT_EQ(said(),
              QStringLiteral("Aktiv – Ton spielt auf 1 Geräten. Vom Soundserver nicht eingebunden: "
                             "„BT-Kopfhörer“."));
    EXPECT_TRUE(notice->property("problem").toBool());

    // A rebuild that fails, at the end of a delay drag.
    rig.hw.fail({Op::Create, {}, {}, {}, hal::kAudioHardwareUnspecifiedError});
    testing::internal::CaptureStdout();
    // Position 8 at 5 ms a step asks for a delay of 40 ms. Letting go of the slider commits it,
    // and that commit is what runs into the failing creation.
    dragSlider(rig.row(R::usbID)->findChild<QSlider *>(QStringLiteral("delaySlider")), {4, 8});
    testing::internal::GetCapturedStdout();
    rig.settle();
    EXPECT_EQ(said(), QStringLiteral("Multi-Output-Gerät konnte nicht neu erstellt werden."));

    QTest::mouseClick(rig.find<QPushButton>(QStringLiteral("deactivateButton")), Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(said(), QString());

    // Done well, the output says what plays, as news rather than as a problem.
    rig.hw.clearFailures();
    rig.hw.membersLeftOut.clear();
    // The ticks survived deactivation, so both devices play again without another tap, which gives
    // the 2 in the text.
    QTest::mouseClick(activate, Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(said(), QStringLiteral("Aktiv – Ton spielt auf 2 Geräten."));
    EXPECT_FALSE(notice->property("problem").toBool());
}

TEST(MainView, UnreachableServerIsSaidAsSuchAndTheWindowFollowsItsReturn)
{
    // The rig starts without its usual devices, and the server is made unreachable before make(),
    // so the window meets that state while it is being built.
    R rig(false);
    rig.hw.setServerReachable(false);
    rig.make();
    auto *placeholder = rig.find(QStringLiteral("devicePlaceholder"));
    // Checks the placeholder as a whole: it replaces the device list, and title, description and
    // symbol have to match the same cause.
    auto shows = [&](const char *title, const char *description, const char *symbol) {
        EXPECT_TRUE(placeholder->isVisible());
        EXPECT_FALSE(rig.find(QStringLiteral("deviceList"))->isVisible());
        EXPECT_EQ(text(rig, "placeholderTitle"), QString::fromUtf8(title));
        EXPECT_EQ(text(rig, "placeholderDescription"), QString::fromUtf8(description));
        EXPECT_EQ(rig.find(QStringLiteral("placeholderIcon"))->property("symbol").toString(),
                  QString::fromUtf8(symbol));
    };
    const char *noServer = "Kein Soundserver erreichbar";
    const char *hint = "Orvalune braucht einen laufenden Soundserver (PulseAudio oder PipeWire).";
    shows(noServer, hint, "waveform.slash");

    // The server comes, with its devices: no reload needed.
    rig.hw.setServerReachable(true);
    // Only settle() follows, with no click on reload, so the row can come from nothing but the
    // change notifications.
    rig.hw.addOutput(R::usbID, QStringLiteral("usb-speaker"), QStringLiteral("USB-Lautsprecher"), hal::fourCC("usb "));
    rig.settle();
    EXPECT_FALSE(placeholder->isVisible());
    EXPECT_EQ(rig.view->rows().size(), 1);

    // It goes again; then it is back without a single output.
    rig.hw.setServerReachable(false);
    // Now the server is gone and the device list is empty as well. The text about the server must
    // win, because the advice to connect speakers would not help here.
    rig.hw.removeDevice(R::usbID);
    rig.settle();
    shows(noServer, hint, "waveform.slash");
    rig.hw.setServerReachable(true);
    rig.settle();
    shows("Keine Ausgabegeräte", "Verbinde Lautsprecher und lade neu.", "speaker.slash");
}

TEST(MainView, FailedSaveIsShownUntilAChangeIsSaved)
{
    R rig;
    // Set before the window is made, so the first check also shows that opening a window does not
    // by itself bring up the notice.
    rig.preferences.failWrites = true;
    rig.make();
    auto *notice = rig.find(QStringLiteral("saveNotice"));
    EXPECT_FALSE(notice->isVisible()) << "nothing has failed yet";
    const QString message = QStringLiteral("Einstellungen konnten nicht gespeichert werden: "
                                           "/home/nutzer/.config/Orvalune. Änderungen gelten nur bis zum Beenden.");

    // Adding a zone is the change whose save fails. The zone stays in the store, so memory and
    // disk differ from here on.
    rig.store->add(QStringLiteral("Küche"), {QStringLiteral("usb-speaker")});
    rig.settle();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(text(rig, "saveNoticeText"), message);
    EXPECT_EQ(rig.store->zones().size(), 1) << "the change holds for this run";

    // A window opened later says it at once.
    MainView later(*rig.controller, *rig.store, rig.preferences, std::make_unique<FakeAudioEngine>());
    later.show();
    EXPECT_TRUE(later.findChild<QWidget *>(QStringLiteral("saveNotice"))->isVisible());

    // The next change is saved, with the one before it.
    rig.preferences.failWrites = false;
    // This is a different setting from the zone that failed to save. One successful write clears
    // the notice in both windows.
    rig.view->findChild<QAction *>(QStringLiteral("appearance.dark"))->trigger();
    rig.settle();
    EXPECT_FALSE(notice->isVisible());
    EXPECT_FALSE(later.findChild<QWidget *>(QStringLiteral("saveNotice"))->isVisible());
}

TEST(MainView, NoDevicesShowsThePlaceholderUntilReloadFindsOne)
{
    R rig(false);
    rig.make();
    EXPECT_TRUE(rig.find(QStringLiteral("devicePlaceholder"))->isVisible());
    EXPECT_FALSE(rig.find(QStringLiteral("deviceList"))->isVisible());
    EXPECT_EQ(text(rig, "placeholderTitle"), QStringLiteral("Keine Ausgabegeräte"));
    EXPECT_EQ(text(rig, "placeholderDescription"), QStringLiteral("Verbinde Lautsprecher und lade neu."));
    EXPECT_EQ(rig.find(QStringLiteral("placeholderIcon"))->property("symbol").toString(),
              QStringLiteral("speaker.slash"));
    // The zones have their own section, which the placeholder for missing devices does not
    // replace.
    EXPECT_TRUE(rig.view->zonesSection()->isVisible());

    rig.hw.addOutput(R::usbID, QStringLiteral("usb-speaker"), QStringLiteral("USB-Lautsprecher"), hal::fourCC("usb "));
    auto *reload = rig.find<QToolButton>(QStringLiteral("reloadButton"));
    // A click on a disabled button does nothing, so the test stops here rather than fail later for
    // an unclear reason.
    ASSERT_TRUE(reload->isEnabled());
    QTest::mouseClick(reload, Qt::LeftButton);
    rig.settle();
    EXPECT_FALSE(rig.find(QStringLiteral("devicePlaceholder"))->isVisible());
    EXPECT_TRUE(rig.find(QStringLiteral("deviceList"))->isVisible());
    EXPECT_EQ(text(rig, "devicesHeading"), QStringLiteral("Geräte"));
    // The check has to be fatal because rows()[0] is read next.
    ASSERT_EQ(rig.view->rows().size(), 1);
    EXPECT_EQ(rig.view->rows()[0]->findChild<QLabel *>(QStringLiteral("deviceName"))->text(),
              QStringLiteral("USB-Lautsprecher"));
}

TEST(MainView, RowsFollowTheDeviceListAndSurviveValueChanges)
{
    R rig;
    rig.make();
    ASSERT_EQ(rig.view->rows().size(), 3);
    // The controller's order: by name.
    EXPECT_EQ(rig.view->rows()[0]->device().id, R::headsetID);
    EXPECT_EQ(rig.view->rows()[1]->device().id, R::hdmiID);
    EXPECT_EQ(rig.view->rows()[2]->device().id, R::usbID);
    EXPECT_EQ(rig.row(R::hdmiID)->findChild<QLabel *>(QStringLiteral("transportIcon"))->property("symbol").toString(),
              QStringLiteral("display"));

    // A QPointer turns null when its widget is deleted. It can therefore tell a row that was kept
    // from one that was destroyed and built anew.
    QPointer<DeviceRow> usb = rig.row(R::usbID);
    QPointer<DeviceRow> headset = rig.row(R::headsetID);
    rig.tap(R::usbID);
    // Volume and delay are set on the controller, not with the sliders, so the labels below are
    // right only if the row follows the controller's state.
    rig.controller->setVolume(0.3f, usb->device());
    rig.controller->setDelayMs(R::usbID, 35);
    rig.controller->refresh();
    rig.settle();
    EXPECT_EQ(rig.row(R::usbID), usb.data()) << "a row is kept while its device stays";
    EXPECT_EQ(usb->findChild<QLabel *>(QStringLiteral("volumeText"))->text(), QStringLiteral("30%"));
    EXPECT_EQ(usb->findChild<QLabel *>(QStringLiteral("delayText"))->text(), QStringLiteral("35 ms"));

    rig.hw.removeDevice(R::headsetID);
    rig.controller->refresh();
    rig.settle();
    EXPECT_EQ(rig.view->rows().size(), 2);
    // The removed row is deleted later, through a posted event. Sending the deferred deletions
    // explicitly makes the check independent of when the event loop would get to them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(headset.isNull());
    EXPECT_EQ(rig.row(R::usbID), usb.data());
}

// Guards the loop from slider to device and back to the row: if an incoming volume change rebuilt
// the row, the slider would vanish under the mouse and the drag would break off.
TEST(MainView, VolumeSliderWritesEveryStepWithoutLosingTheDrag)
{
    // Each pass has a fresh rig, so the writes and the selection of one state do not leak into the
    // other.
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        R rig;
        rig.make();
        rig.tap(R::usbID);
        if (active) {
            QTest::mouseClick(rig.find<QPushButton>(QStringLiteral("activateButton")), Qt::LeftButton);
            rig.settle();
            ASSERT_TRUE(rig.controller->isActive());
        }
        DeviceRow *row = rig.row(R::usbID);
        auto *slider = row->findChild<QSlider *>(QStringLiteral("volumeSlider"));
        ASSERT_NE(slider, nullptr);
        ASSERT_TRUE(slider->isVisible());
        // The slider counts in thousandths, so 1000 is full volume and 500 is 0.5.
        EXPECT_EQ(slider->value(), 1000);
        // Empties the log after activation, so that only the drag's own writes are counted.
        rig.hw.calls.clear();

        const QList<int> path{900, 800, 700, 600, 500};
        dragSlider(slider, path);
        rig.settle();
        const std::vector<float> writes = volumeWrites(rig.hw, R::usbID);
        // More writes than positions are allowed, fewer are not. The check is fatal because back()
        // needs at least one element.
        ASSERT_GE(writes.size(), size_t(path.size())) << "every intermediate value reaches the device";
        EXPECT_NEAR(writes.back(), 0.5f, 0.002f);
        // The path only goes down, so each write must be below the one before. A repeated value,
        // or an older one echoed back from the device, would fail here.
        for (size_t i = 1; i < writes.size(); ++i)
            EXPECT_LT(writes[i], writes[i - 1]);
        EXPECT_EQ(rig.row(R::usbID), row) << "the row under the mouse is not rebuilt";
        EXPECT_EQ(row->findChild<QSlider *>(QStringLiteral("volumeSlider")), slider);
        // Slider and label must agree with the last value written, for instance 0.5 with position
        // 500, so the row has not drifted from the controller.
        EXPECT_EQ(slider->value(), qRound(writes.back() * 1000));
        EXPECT_EQ(row->findChild<QLabel *>(QStringLiteral("volumeText"))->text(),
                  DeviceRow::volumeText(rig.controller->volumes().value(R::usbID)));
        if (active) {
            ASSERT_NE(row->meter(), nullptr);
            // No peak was fed to the level source, so the meter has to stay at zero although the
            // volume was changed.
            EXPECT_EQ(row->meter()->level(), 0.0) << "the meter shows the sound, not the setting";
        }
    }
}

// Tells the two effects of a delay change apart: the value follows the slider during the drag,
// while rebuilding the aggregate device waits until the interaction ends and happens only when the
// output is active.
TEST(MainView, DelayDragCommitsOnceAndRebuildsOnlyWhileActive)
{
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        R rig;
        rig.make();
        rig.tap(R::usbID);
        rig.tap(R::hdmiID);
        if (active) {
            QTest::mouseClick(rig.find<QPushButton>(QStringLiteral("activateButton")), Qt::LeftButton);
            rig.settle();
            ASSERT_TRUE(rig.controller->isActive());
        }
        auto *slider = rig.row(R::usbID)->findChild<QSlider *>(QStringLiteral("delaySlider"));
        ASSERT_NE(slider, nullptr);
        // Collects the controller's value at each change signal, which shows the values passed
        // through during the drag and not only the last one.
        std::vector<double> seen;
        QObject::connect(rig.controller.get(), &MultiOutputController::delaysMsChanged, rig.view.get(),
                         [&] { seen.push_back(rig.controller->delaysMs().value(R::usbID)); });
        // Taken after activation, whose own creation must not be counted as a rebuild.
        const size_t createdBefore = aggregatesCreated(rig.hw);

        // 0 to 120 ms in slider steps of 5 ms: positions 0..24.
        dragSlider(slider, {3, 7, 12, 18, 24});
        rig.settle();
        // Five positions are visited, and at least three signals are required. A slider that
        // reported its value only on release would give one.
        ASSERT_GE(seen.size(), 3u);
        for (double ms : seen)
            EXPECT_EQ(std::fmod(ms, 5.0), 0.0) << ms;
        EXPECT_EQ(rig.controller->delaysMs().value(R::usbID), 120.0);
        EXPECT_EQ(rig.row(R::usbID)->findChild<QLabel *>(QStringLiteral("delayText"))->text(),
                  QStringLiteral("120 ms"));
        // Five moves lead to a single rebuild, at the release. While inactive there is no
        // aggregate device to rebuild, so the count stays as it was.
        EXPECT_EQ(aggregatesCreated(rig.hw) - createdBefore, active ? 1u : 0u);

        // A key step is an interaction of its own: one commit when the key comes up.
        slider->setFocus();
        QTest::keyPress(slider, Qt::Key_Right);
        EXPECT_EQ(aggregatesCreated(rig.hw) - createdBefore, active ? 1u : 0u) << "nothing at the start";
        // One step right of position 24 is 25, and 25 times 5 ms gives the 125 ms expected next.
        // The slider's range therefore goes beyond the positions used in the drag.
        QTest::keyRelease(slider, Qt::Key_Right);
        EXPECT_EQ(rig.controller->delaysMs().value(R::usbID), 125.0);
        EXPECT_EQ(aggregatesCreated(rig.hw) - createdBefore, active ? 2u : 0u);

        // The wheel moves only a slider the user has picked; over any other it scrolls the list.
        slider->clearFocus();
        EXPECT_FALSE(wheel(slider, 120));
        EXPECT_EQ(rig.controller->delaysMs().value(R::usbID), 125.0);
        slider->setFocus();
        EXPECT_TRUE(wheel(slider, 120));
        // How many steps one notch moves is left open. The value only has to grow and stay on the
        // 5 ms grid.
        EXPECT_GT(rig.controller->delaysMs().value(R::usbID), 125.0);
        EXPECT_EQ(std::fmod(rig.controller->delaysMs().value(R::usbID), 5.0), 0.0);
        // Three interactions, three rebuilds: the drag, the key and the wheel.
        EXPECT_EQ(aggregatesCreated(rig.hw) - createdBefore, active ? 3u : 0u);
    }
}

TEST(MainView, ToneButtonStartsAndStopsAndStaysOnAFailedStart)
{
    R rig;
    rig.make();
    auto *button = rig.find<QPushButton>(QStringLiteral("toneButton"));
    EXPECT_EQ(button->text(), QStringLiteral("Testton"));
    EXPECT_EQ(button->icon().name(), QStringLiteral("play.fill"));
    EXPECT_TRUE(button->isEnabled());

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(rig.view->tone().isPlaying());
    EXPECT_EQ(button->text(), QStringLiteral("Stopp"));
    EXPECT_EQ(button->icon().name(), QStringLiteral("stop.fill"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(rig.view->tone().isPlaying());
    EXPECT_EQ(button->text(), QStringLiteral("Testton"));
    EXPECT_TRUE(rig.engine->calls.contains(QStringLiteral("stopPlayer")));

    // Queues a failure for the next start of the engine; the text is the error it reports.
    rig.engine->startResults.push_back(QStringLiteral("no output"));
    QTest::mouseClick(button, Qt::LeftButton);
    // The button must not change to its stop state when nothing plays, or the next click would try
    // to stop a tone that is not there.
    EXPECT_FALSE(rig.view->tone().isPlaying());
    EXPECT_EQ(button->text(), QStringLiteral("Testton"));
    EXPECT_EQ(button->icon().name(), QStringLiteral("play.fill"));
}

TEST(MainView, AppearanceMenuShowsTheStoredChoiceAndWritesTheNewOne)
{
    struct Case {
        // An empty optional means that nothing is stored, which is not the same as a stored value
        // the menu does not know.
        std::optional<QString> stored;
        QString icon;
        QString checked; // empty: no entry
    };
    // Nothing stored counts as the choice "system" and ticks that entry. An unknown value gets the
    // same icon but ticks nothing, because it matches no entry. The comparison is case-sensitive,
    // so "Dark" is unknown while "dark" is not.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("circle.lefthalf.filled"), QStringLiteral("system")},
        {QStringLiteral("dark"), QStringLiteral("moon"), QStringLiteral("dark")},
        {QStringLiteral("light"), QStringLiteral("sun.max"), QStringLiteral("light")},
        {QStringLiteral("Dark"), QStringLiteral("circle.lefthalf.filled"), QString()},
        {QStringLiteral("sepia"), QStringLiteral("circle.lefthalf.filled"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("<absent>")).toStdString());
        R rig;
        rig.make(c.stored);
        auto *button = rig.find<QToolButton>(QStringLiteral("appearanceMenu"));
        EXPECT_EQ(button->toolTip(), QStringLiteral("Erscheinungsbild"));
        EXPECT_EQ(button->icon().name(), c.icon);
        QStringList checked, labels;
        for (QAction *action : button->menu()->actions()) {
            // Entries that cannot be ticked, such as separators, are no choices and are left out
            // of the comparison.
            if (!action->isCheckable())
                continue;
            labels << action->text();
            if (action->isChecked())
                checked << action->data().toString();
        }
        EXPECT_EQ(labels, (QStringList{QStringLiteral("System"), QStringLiteral("Hell"), QStringLiteral("Dunkel")}));
        EXPECT_EQ(checked, c.checked.isEmpty() ? QStringList() : QStringList{c.checked});
    }

    R rig;
    // Starts from an unknown value, with no entry ticked, so the tick on "light" can only come
    // from the action triggered below.
    rig.make(QStringLiteral("Dark"));
    auto *button = rig.find<QToolButton>(QStringLiteral("appearanceMenu"));
    auto *light = button->menu()->findChild<QAction *>(QStringLiteral("appearance.light"));
    ASSERT_NE(light, nullptr);
    light->trigger();
    EXPECT_EQ(rig.preferences.raw(QStringLiteral("appearance")).toString(), QStringLiteral("light"));
    EXPECT_EQ(button->icon().name(), QStringLiteral("sun.max"));
    EXPECT_TRUE(light->isChecked());
    light->trigger(); // picking the chosen entry again keeps it chosen
    EXPECT_TRUE(light->isChecked());

    // A change made elsewhere shows at once.
    rig.preferences.setString(QStringLiteral("appearance"), QStringLiteral("dark"));
    // There is no settle() before this check: icon and tick have to change with the write itself,
    // not on a later pass of the event loop.
    EXPECT_EQ(button->icon().name(), QStringLiteral("moon"));
    EXPECT_FALSE(light->isChecked());
}

TEST(MainView, CannotBeMadeSmallerThanItsMinimum)
{
    R rig;
    rig.make();
    EXPECT_EQ(rig.view->minimumSize(), QSize(460, 560));
    // Qt holds a resize to the minimum size in both directions, so asking for 200 by 200 ends at
    // 460 by 560.
    rig.view->resize(200, 200);
    EXPECT_EQ(rig.view->size(), QSize(460, 560));
}

TEST(MainView, ColoursFollowTheAppearanceLive)
{
    R rig;
    // Applies the stored choice to the palette for as long as it lives. The variable does not get
    // in the way of appearance::darkPalette() below, since a name in front of :: is looked up
    // among namespaces and types, not variables.
    AppearanceController appearance(rig.preferences);
    rig.make();
    rig.tap(R::usbID);
    auto *subtitle = rig.find<QLabel>(QStringLiteral("subtitle"));
    auto *volumeText = rig.row(R::usbID)->findChild<QLabel *>(QStringLiteral("volumeText"));
    auto *activate = rig.find<QPushButton>(QStringLiteral("activateButton"));

    // Both looks run in the same window, so the second pass has to replace colours already set. A
    // widget that took its colours only once, when built, would fail.
    for (const char *look : {"dark", "light"}) {
        SCOPED_TRACE(look);
        rig.preferences.setString(QStringLiteral("appearance"), QString::fromLatin1(look));
        rig.settle();
        const QPalette chosen =
            QString::fromLatin1(look) == QLatin1String("dark") ? appearance::darkPalette() : appearance::lightPalette();
        EXPECT_EQ(rig.view->palette().color(QPalette::Window), chosen.color(QPalette::Window));
        EXPECT_EQ(subtitle->palette().color(QPalette::WindowText), ui::secondaryColor(chosen));
        EXPECT_EQ(volumeText->palette().color(QPalette::WindowText), ui::secondaryColor(chosen));
        EXPECT_EQ(activate->palette().color(QPalette::Button), chosen.color(QPalette::Highlight));
    }
    // The palette belongs to the application and would carry over into later tests in the same
    // process. The window is destroyed first, so the reset no longer restyles it.
    rig.view.reset();
    QApplication::setPalette(QPalette());
}

namespace {

// Paint events each row gets, the row's own and those of the widgets in it.
class RowPaints : public QObject {
public:
    // Watches the rows and the child widgets that exist now; widgets added to a row later are not
    // counted. Qt drops the filter when this object is destroyed, so the rows may outlive it.
    explicit RowPaints(const QList<DeviceRow *> &rows)
    {
        for (DeviceRow *row : rows) {
            row->installEventFilter(this);
            for (QWidget *child : row->findChildren<QWidget *>())
                child->installEventFilter(this);
        }
    }
    // A row gets an entry only with its first paint, and value() adds none when reading. An empty
    // hash therefore means that no watched row was painted.
    QHash<hal::AudioObjectID, int> counts;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            // Climbs from the painted widget to the nearest row and stops there, so a paint of a
            // label or slider is counted for the row that holds it.
            for (QObject *o = watched; o; o = o->parent())
                if (auto *row = qobject_cast<DeviceRow *>(o)) {
                    ++counts[row->device().id];
                    break;
                }
        }
        // The filter only looks on. Returning true would swallow the event, and the widget would
        // not be painted.
        return false;
    }
};

// Top edges of the rows in the list, in the order given.
QList<int> tops(const QList<DeviceRow *> &rows)
{
    // y() is relative to the parent widget, so the numbers can be compared only among rows of the
    // same list.
    QList<int> y;
    for (DeviceRow *row : rows)
        y << row->y();
    return y;
}

QList<hal::AudioObjectID> ids(const QList<DeviceRow *> &rows)
{
    QList<hal::AudioObjectID> list;
    for (DeviceRow *row : rows)
        list << row->device().id;
    return list;
}

// The counterpart for the controller's devices. Both overloads give the same list type, so the
// window's order and the controller's can be compared directly.
QList<hal::AudioObjectID> ids(const QList<AudioOutputDevice> &devices)
{
    QList<hal::AudioObjectID> list;
    for (const AudioOutputDevice &device : devices)
        list << device.id;
    return list;
}

} // namespace

// A renamed device moves in the list: its row and every other one are the same widgets as
// before, with their sliders, values and the focus, and they stand in the new order.
TEST(MainView, RowsKeepTheirWidgetsWhenTheOrderChanges)
{
    R rig;
    rig.make();
    rig.tap(R::usbID);
    rig.controller->setVolume(0.4f, rig.row(R::usbID)->device());
    // Remembers the widget of each device before the first rename. A row that was deleted shows up
    // as null, one that was rebuilt as a different pointer.
    QHash<hal::AudioObjectID, QPointer<DeviceRow>> before;
    for (DeviceRow *row : rig.view->rows())
        before.insert(row->device().id, row);
    auto *slider = rig.row(R::usbID)->findChild<QSlider *>(QStringLiteral("volumeSlider"));
    slider->setFocus(Qt::TabFocusReason);

    struct Case {
        hal::AudioObjectID renamed;
        const char *name;
        QList<hal::AudioObjectID> order;
    };
    // The renames add up, each case starting from the order the previous one left. In the last,
    // "Zzz Fernseher" sorts after "Zz Lautsprecher", so HDMI has to pass the selected USB row,
    // whose sliders are showing.
    const QList<Case> cases = {
        {R::usbID, "Aa Lautsprecher", {R::usbID, R::headsetID, R::hdmiID}},  // last to first
        {R::usbID, "Zz Lautsprecher", {R::headsetID, R::hdmiID, R::usbID}},  // first to last
        {R::headsetID, "Gg Kopfhörer", {R::hdmiID, R::headsetID, R::usbID}}, // one step down
        {R::hdmiID, "Zzz Fernseher", {R::headsetID, R::usbID, R::hdmiID}},   // over a selected row
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.hw.device(c.renamed)->name = QString::fromUtf8(c.name);
        rig.controller->refresh();
        rig.settle();
        // The controller's order is checked first and is fatal, so a sorting mistake is not taken
        // for one in the window.
        ASSERT_EQ(ids(rig.controller->devices()), c.order);
        EXPECT_EQ(ids(rig.view->rows()), c.order);
        for (DeviceRow *row : rig.view->rows())
            EXPECT_EQ(row, before.value(row->device().id).data()) << row->device().id;
        EXPECT_EQ(rig.row(c.renamed)->findChild<QLabel *>(QStringLiteral("deviceName"))->text(),
                  QString::fromUtf8(c.name));
        // Shown in that order, top to bottom.
        const QList<int> y = tops(rig.view->rows());
        EXPECT_TRUE(std::is_sorted(y.begin(), y.end())) << y[0] << " " << y[1] << " " << y[2];
        EXPECT_EQ(rig.row(R::usbID)->findChild<QSlider *>(QStringLiteral("volumeSlider")), slider);
        // The volume of 0.4 set at the start is position 400 and has to survive each move.
        EXPECT_EQ(slider->value(), 400);
        // This asks for the focus remembered inside the window, which holds even when the window
        // is not the active one.
        EXPECT_EQ(rig.view->focusWidget(), slider);
    }
}

// A change of one device's volume or delay redraws its row only.
TEST(MainView, OnlyTheRowWhoseStateChangedIsRedrawn)
{
    R rig;
    rig.make();
    rig.tap(R::usbID);
    rig.tap(R::headsetID);
    // Widgets get paint events only once the window is exposed. Without the wait, the zeros below
    // would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.view.get()));
    rig.settle();
    // Installed after settle(), so the paints from opening the window and ticking the rows are not
    // counted.
    RowPaints paints(rig.view->rows());

    rig.controller->setVolume(0.25f, rig.row(R::usbID)->device());
    QTRY_VERIFY(paints.counts.value(R::usbID) > 0);
    // Once the expected paint has come, the event loop runs again, so a late repaint of another
    // row would still be counted before the zeros are checked.
    rig.settle();
    EXPECT_EQ(paints.counts.value(R::headsetID), 0);
    EXPECT_EQ(paints.counts.value(R::hdmiID), 0);

    paints.counts.clear();
    rig.controller->setDelayMs(R::headsetID, 60);
    QTRY_VERIFY(paints.counts.value(R::headsetID) > 0);
    rig.settle();
    EXPECT_EQ(paints.counts.value(R::usbID), 0);
    EXPECT_EQ(paints.counts.value(R::hdmiID), 0);
    EXPECT_EQ(rig.row(R::headsetID)->findChild<QLabel *>(QStringLiteral("delayText"))->text(), QStringLiteral("60 ms"));

    // A refresh that finds everything as it was redraws no row at all.
    paints.counts.clear();
    rig.controller->refresh();
    rig.settle();
    // Gives repaints that are scheduled a little later the time to arrive, since an absence cannot
    // be waited for directly.
    QTest::qWait(20);
    EXPECT_TRUE(paints.counts.isEmpty());
}

// With hundreds of devices the window opens with the rows that fit on the screen and builds the
// others from the event loop; every row then comes in the controller's order, the last one is
// reached with the keyboard and scrolled into view, and a burst of devices plugged in while the
// window is open fills in between the rows that are there.
TEST(MainView, ALongListOpensWithTheVisibleRowsAndBuildsTheRestFromTheEventLoop)
{
    R rig;
    // With the rig's three devices this makes 300. The numbers are padded to three digits, 7
    // becoming "007", so that ordering by name is also ordering by number.
    for (int i = 0; i < 297; ++i)
        rig.hw.addOutput(hal::AudioObjectID(100 + i), QStringLiteral("sink-%1").arg(i),
                         QStringLiteral("Lautsprecher %1").arg(i, 3, 10, QLatin1Char('0')), hal::fourCC("usb "));
    rig.start();
    rig.view =
        std::make_unique<MainView>(*rig.controller, *rig.store, rig.preferences, std::make_unique<FakeAudioEngine>());
    MainView &view = *rig.view;
    view.resize(520, 720);
    view.show();
    // Read straight after show(), before the test runs the event loop, so it counts only the rows
    // built while the window opened.
    const qsizetype first = view.rows().size();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 300);
    EXPECT_EQ(first + view.pendingRowCount(), 300);
    // The rows built so far must be the beginning of the controller's list, not just some part of
    // it.
    EXPECT_EQ(ids(view.rows()), ids(rig.controller->devices()).first(first));

    // Those rows fill the visible part of the list.
    auto *scroll = rig.find<QScrollArea>(QStringLiteral("scrollArea"));
    // Nested layouts pass a change on to their parent by posting another request, so several
    // rounds are needed. Only layout requests are sent, so the geometry settles without running
    // the whole event loop.
    for (int i = 0; i < 4; ++i)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QWidget *lastBuilt = view.rows().constLast();
    // The lower edge of the last built row, in viewport coordinates, must reach the viewport's
    // bottom. Otherwise the user would see a gap when the window opens.
    EXPECT_GE(lastBuilt->mapTo(scroll->viewport(), QPoint(0, lastBuilt->height())).y(), scroll->viewport()->height());

    QTRY_COMPARE_WITH_TIMEOUT(view.pendingRowCount(), 0, 10000);
    ASSERT_EQ(view.rows().size(), 300);
    EXPECT_EQ(ids(view.rows()), ids(rig.controller->devices()));
    rig.settle();
    const QList<int> y = tops(view.rows());
    // Looks for a neighbouring pair in which the upper row is not strictly above the lower one.
    // Tops of 0, 60, 60 would pass a plain sorted check but fail here, as two rows would lie on
    // each other.
    EXPECT_TRUE(std::adjacent_find(y.begin(), y.end(), std::greater_equal<int>()) == y.end());

    view.activateWindow();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // keyboard part has to wait for activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto line = [](DeviceRow *row) { return row->findChild<QWidget *>(QStringLiteral("firstLine")); };
    // Index 298 is the last row but one, so a single Tab must land on the final row.
    line(view.rows()[298])->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    DeviceRow *last = view.rows().constLast();
    EXPECT_EQ(QApplication::focusWidget(), line(last));
    rig.settle();
    // The whole row, not just its top edge, has to lie inside the viewport once the focus has
    // scrolled it into view.
    const QRect shown(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(shown));

    QHash<hal::AudioObjectID, QPointer<DeviceRow>> before;
    for (DeviceRow *row : view.rows())
        before.insert(row->device().id, row);
    // The added "b" puts each new device right behind its namesake: "007" comes before "007b",
    // which comes before "008". The new rows therefore belong between existing ones, not at the
    // end.
    for (int i = 0; i < 200; ++i)
        rig.hw.addOutput(hal::AudioObjectID(1000 + i), QStringLiteral("new-%1").arg(i),
                         QStringLiteral("Lautsprecher %1b").arg(i, 3, 10, QLatin1Char('0')), hal::fourCC("blue"));
    rig.controller->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(view.pendingRowCount(), 0, 10000);
    ASSERT_EQ(view.rows().size(), 500);
    EXPECT_EQ(ids(view.rows()), ids(rig.controller->devices()));
    for (DeviceRow *row : view.rows()) {
        // The 200 new rows have no earlier widget to compare with. The 300 old ones must still be
        // the very same objects after the burst.
        if (before.contains(row->device().id)) {
            ASSERT_EQ(row, before.value(row->device().id).data());
        }
    }
    rig.settle();
    const QList<int> after = tops(view.rows());
    EXPECT_TRUE(std::adjacent_find(after.begin(), after.end(), std::greater_equal<int>()) == after.end());
}
