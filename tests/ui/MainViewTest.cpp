#include "MainWindowTestSupport.h"

#include "tone/ToneGenerator.h"
#include "ui/Appearance.h"
#include "ui/LevelMeter.h"
#include "ui/Styles.h"
#include "ui/ZonesSection.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

using Op = SimulatedHardware::Op;
using R = WindowRig;

namespace {

QString text(const WindowRig &rig, const char *name)
{
    if (auto *button = rig.find<QAbstractButton>(QString::fromLatin1(name)))
        return button->text();
    return rig.find<QLabel>(QString::fromLatin1(name))->text();
}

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
    const QPointF centre = QRectF(widget->rect()).center();
    QWheelEvent event(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget, &event);
    return event.isAccepted();
}

size_t aggregatesCreated(const SimulatedHardware &hw)
{
    return hw.callsOf(Op::Create).size();
}

} // namespace

TEST(MainView, FooterHeaderAndRowsFollowActivation)
{
    R rig;
    rig.make();
    auto *activate = rig.find<QPushButton>(QStringLiteral("activateButton"));
    auto *deactivate = rig.find<QPushButton>(QStringLiteral("deactivateButton"));
    auto *pill = rig.find(QStringLiteral("activePill"));
    auto *reload = rig.find<QToolButton>(QStringLiteral("reloadButton"));

    EXPECT_EQ(activate->text(), QStringLiteral("Aktivieren"));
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
    rig.tap(R::hdmiID);
    EXPECT_EQ(activate->text(), QStringLiteral("Aktivieren (2)"));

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
    EXPECT_FALSE(reload->isEnabled());

    // Locked: taps change nothing, the unselected row is dimmed, the selected ones show meters.
    rig.tap(R::hdmiID);
    rig.tap(R::usbID);
    EXPECT_EQ(rig.controller->selected(), (DeviceIDSet{R::usbID, R::headsetID}));
    EXPECT_DOUBLE_EQ(rig.row(R::hdmiID)->drawnOpacity(), 0.4);
    EXPECT_DOUBLE_EQ(rig.row(R::usbID)->drawnOpacity(), 1.0);
    EXPECT_EQ(rig.row(R::hdmiID)->meter(), nullptr);
    for (auto id : {R::usbID, R::headsetID}) {
        LevelMeter *meter = rig.row(id)->meter();
        ASSERT_NE(meter, nullptr);
        EXPECT_TRUE(meter->isVisible());
        EXPECT_FALSE(meter->isAnimating()) << "at rest until its device is heard";
        EXPECT_EQ(meter->barCount(), 5);
        EXPECT_EQ(meter->maxHeight(), 16.0);
    }
    EXPECT_EQ(rig.levels.watched(), (QSet<QString>{QStringLiteral("usb-speaker"), QStringLiteral("bt-headset")}));
    rig.levels.peak(QStringLiteral("usb-speaker"), 0.7f);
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
    auto said = [&] { return notice->isVisible() ? text(rig, "statusNoticeText") : QString(); };
    EXPECT_FALSE(notice->isVisible());

    rig.tap(R::usbID);
    rig.hw.fail({Op::Create, {}, {}, {}, hal::kAudioHardwareUnspecifiedError});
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
    EXPECT_EQ(said(),
              QStringLiteral("Aktiv – Ton spielt auf 1 Geräten. Vom Soundserver nicht eingebunden: "
                             "„BT-Kopfhörer“."));
    EXPECT_TRUE(notice->property("problem").toBool());

    // A rebuild that fails, at the end of a delay drag.
    rig.hw.fail({Op::Create, {}, {}, {}, hal::kAudioHardwareUnspecifiedError});
    testing::internal::CaptureStdout();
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
    QTest::mouseClick(activate, Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(said(), QStringLiteral("Aktiv – Ton spielt auf 2 Geräten."));
    EXPECT_FALSE(notice->property("problem").toBool());
}

TEST(MainView, UnreachableServerIsSaidAsSuchAndTheWindowFollowsItsReturn)
{
    R rig(false);
    rig.hw.setServerReachable(false);
    rig.make();
    auto *placeholder = rig.find(QStringLiteral("devicePlaceholder"));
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
    rig.hw.addOutput(R::usbID, QStringLiteral("usb-speaker"), QStringLiteral("USB-Lautsprecher"), hal::fourCC("usb "));
    rig.settle();
    EXPECT_FALSE(placeholder->isVisible());
    EXPECT_EQ(rig.view->rows().size(), 1);

    // It goes again; then it is back without a single output.
    rig.hw.setServerReachable(false);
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
    rig.preferences.failWrites = true;
    rig.make();
    auto *notice = rig.find(QStringLiteral("saveNotice"));
    EXPECT_FALSE(notice->isVisible()) << "nothing has failed yet";
    const QString message = QStringLiteral("Einstellungen konnten nicht gespeichert werden: "
                                           "/home/nutzer/.config/Orvalune. Änderungen gelten nur bis zum Beenden.");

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
    EXPECT_TRUE(rig.view->zonesSection()->isVisible());

    rig.hw.addOutput(R::usbID, QStringLiteral("usb-speaker"), QStringLiteral("USB-Lautsprecher"), hal::fourCC("usb "));
    auto *reload = rig.find<QToolButton>(QStringLiteral("reloadButton"));
    ASSERT_TRUE(reload->isEnabled());
    QTest::mouseClick(reload, Qt::LeftButton);
    rig.settle();
    EXPECT_FALSE(rig.find(QStringLiteral("devicePlaceholder"))->isVisible());
    EXPECT_TRUE(rig.find(QStringLiteral("deviceList"))->isVisible());
    EXPECT_EQ(text(rig, "devicesHeading"), QStringLiteral("Geräte"));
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

    QPointer<DeviceRow> usb = rig.row(R::usbID);
    QPointer<DeviceRow> headset = rig.row(R::headsetID);
    rig.tap(R::usbID);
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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(headset.isNull());
    EXPECT_EQ(rig.row(R::usbID), usb.data());
}

TEST(MainView, VolumeSliderWritesEveryStepWithoutLosingTheDrag)
{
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
        EXPECT_EQ(slider->value(), 1000);
        rig.hw.calls.clear();

        const QList<int> path{900, 800, 700, 600, 500};
        dragSlider(slider, path);
        rig.settle();
        const std::vector<float> writes = volumeWrites(rig.hw, R::usbID);
        ASSERT_GE(writes.size(), size_t(path.size())) << "every intermediate value reaches the device";
        EXPECT_NEAR(writes.back(), 0.5f, 0.002f);
        for (size_t i = 1; i < writes.size(); ++i)
            EXPECT_LT(writes[i], writes[i - 1]);
        EXPECT_EQ(rig.row(R::usbID), row) << "the row under the mouse is not rebuilt";
        EXPECT_EQ(row->findChild<QSlider *>(QStringLiteral("volumeSlider")), slider);
        EXPECT_EQ(slider->value(), qRound(writes.back() * 1000));
        EXPECT_EQ(row->findChild<QLabel *>(QStringLiteral("volumeText"))->text(),
                  DeviceRow::volumeText(rig.controller->volumes().value(R::usbID)));
        if (active) {
            ASSERT_NE(row->meter(), nullptr);
            EXPECT_EQ(row->meter()->level(), 0.0) << "the meter shows the sound, not the setting";
        }
    }
}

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
        std::vector<double> seen;
        QObject::connect(rig.controller.get(), &MultiOutputController::delaysMsChanged, rig.view.get(),
                         [&] { seen.push_back(rig.controller->delaysMs().value(R::usbID)); });
        const size_t createdBefore = aggregatesCreated(rig.hw);

        // 0 to 120 ms in slider steps of 5 ms: positions 0..24.
        dragSlider(slider, {3, 7, 12, 18, 24});
        rig.settle();
        ASSERT_GE(seen.size(), 3u);
        for (double ms : seen)
            EXPECT_EQ(std::fmod(ms, 5.0), 0.0) << ms;
        EXPECT_EQ(rig.controller->delaysMs().value(R::usbID), 120.0);
        EXPECT_EQ(rig.row(R::usbID)->findChild<QLabel *>(QStringLiteral("delayText"))->text(),
                  QStringLiteral("120 ms"));
        EXPECT_EQ(aggregatesCreated(rig.hw) - createdBefore, active ? 1u : 0u);

        // A key step is an interaction of its own: one commit when the key comes up.
        slider->setFocus();
        QTest::keyPress(slider, Qt::Key_Right);
        EXPECT_EQ(aggregatesCreated(rig.hw) - createdBefore, active ? 1u : 0u) << "nothing at the start";
        QTest::keyRelease(slider, Qt::Key_Right);
        EXPECT_EQ(rig.controller->delaysMs().value(R::usbID), 125.0);
        EXPECT_EQ(aggregatesCreated(rig.hw) - createdBefore, active ? 2u : 0u);

        // The wheel moves only a slider the user has picked; over any other it scrolls the list.
        slider->clearFocus();
        EXPECT_FALSE(wheel(slider, 120));
        EXPECT_EQ(rig.controller->delaysMs().value(R::usbID), 125.0);
        slider->setFocus();
        EXPECT_TRUE(wheel(slider, 120));
        EXPECT_GT(rig.controller->delaysMs().value(R::usbID), 125.0);
        EXPECT_EQ(std::fmod(rig.controller->delaysMs().value(R::usbID), 5.0), 0.0);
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

    rig.engine->startResults.push_back(QStringLiteral("no output"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(rig.view->tone().isPlaying());
    EXPECT_EQ(button->text(), QStringLiteral("Testton"));
    EXPECT_EQ(button->icon().name(), QStringLiteral("play.fill"));
}

TEST(MainView, AppearanceMenuShowsTheStoredChoiceAndWritesTheNewOne)
{
    struct Case {
        std::optional<QString> stored;
        QString icon;
        QString checked; // empty: no entry
    };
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
    EXPECT_EQ(button->icon().name(), QStringLiteral("moon"));
    EXPECT_FALSE(light->isChecked());
}

TEST(MainView, CannotBeMadeSmallerThanItsMinimum)
{
    R rig;
    rig.make();
    EXPECT_EQ(rig.view->minimumSize(), QSize(460, 560));
    rig.view->resize(200, 200);
    EXPECT_EQ(rig.view->size(), QSize(460, 560));
}

TEST(MainView, ColoursFollowTheAppearanceLive)
{
    R rig;
    AppearanceController appearance(rig.preferences);
    rig.make();
    rig.tap(R::usbID);
    auto *subtitle = rig.find<QLabel>(QStringLiteral("subtitle"));
    auto *volumeText = rig.row(R::usbID)->findChild<QLabel *>(QStringLiteral("volumeText"));
    auto *activate = rig.find<QPushButton>(QStringLiteral("activateButton"));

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
    rig.view.reset();
    QApplication::setPalette(QPalette());
}
