/*
 * Runs CalibrationDialog against simulated outputs and a fake measurement, and checks when it
 * changes the controller's delays. DialogRig sets up the controller, the fake room and the dialog;
 * a test clicks start, lets the event loop run until the start button is enabled again, and then
 * applies or cancels. The delays read back from the controller show whether a result was merely
 * displayed or really taken over.
 */
#include "ui/CalibrationDialog.h"

#include "FakeMeasurement.h"
#include "ModelRig.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The USB speaker 40 ms and the TV 95 ms from the microphone; real microphones after a monitor,
// as a server may list them.
struct DialogRig {
    // The dialog is declared last and reset first, since it refers to the rig's controller and
    // owns the measurement behind room.
    ModelRig rig;
    FakeMeasurement *room = nullptr;
    std::unique_ptr<CalibrationDialog> dialog;

    explicit DialogRig(bool tvHeard = true)
    {
        rig.start();
        rig.controller->setSelected({ModelRig::usbID, ModelRig::tvID});
        // Preset values that the tests look for after a failed, cancelled or unapplied run; with
        // zeros, a delay that had been reset would not show.
        rig.controller->setDelayMs(ModelRig::usbID, 20);
        rig.controller->setDelayMs(ModelRig::tvID, 35);
        auto measurement = std::make_unique<FakeMeasurement>();
        room = measurement.get();
        // Travel time in milliseconds and loudness for each output; at 0.0 the TV stays unheard
        // and the run fails.
        room->paths = {{QStringLiteral("usb"), {40.0, 0.3f}}, {QStringLiteral("hdmi"), {95.0, tvHeard ? 0.3f : 0.0f}}};
        room->noise = 0.001f;
        room->sources = {{QStringLiteral("usb.monitor"), QStringLiteral("Monitor of USB"), true},
                         {QStringLiteral("mic"), QStringLiteral("Headset-Mikrofon"), false}};
        room->defaultSource = QStringLiteral("mic");
        // Created last, because the microphone box is already filled when the constructor returns.
        dialog = std::make_unique<CalibrationDialog>(*rig.controller, std::move(measurement));
    }

    ~DialogRig() { dialog.reset(); }

    double delay(hal::AudioObjectID id) const { return rig.controller->delaysMs().value(id); }
    // Also true before a run, so it means an end only after start was clicked.
    bool ended() const { return dialog->startButton()->isEnabled(); }
};

} // namespace

TEST(CalibrationDialog, ShowsTheMeasuredDelaysAndAppliesThemOnlyWhenAsked)
{
    DialogRig d;
    EXPECT_EQ(d.dialog->microphoneBox()->currentData().toString(), QStringLiteral("mic"));
    EXPECT_EQ(d.dialog->microphoneBox()->itemText(0), QStringLiteral("Monitor of USB (Monitor)"));
    d.rig.controller->activate();
    ASSERT_TRUE(d.rig.controller->isActive());
    // Counted after activation, so that the difference further down is due to applying alone.
    const std::size_t builds = d.rig.hw.callsOf(SimulatedHardware::Op::Create).size();

    d.dialog->startButton()->click();
    EXPECT_FALSE(d.dialog->applyButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.ended(); }, 10000));
    QStringList measured = d.room->measured;
    // The order of measuring is left open; both outputs must have been measured once.
    measured.sort();
    EXPECT_EQ(measured, (QStringList{"hdmi", "usb"}));
    // The number may be written with a decimal comma or a point, so either form is accepted.
    const QString result = d.dialog->resultLabel()->text();
    EXPECT_TRUE(result.contains(QStringLiteral("TV: Laufzeit 95,0 ms, Verzögerung 55 ms"))
                || result.contains(QStringLiteral("TV: Laufzeit 95.0 ms, Verzögerung 55 ms")))
        << result.toStdString();
    // Shown, not yet applied.
    EXPECT_EQ(d.delay(ModelRig::usbID), 20.0);
    EXPECT_EQ(d.delay(ModelRig::tvID), 35.0);
    ASSERT_TRUE(d.dialog->applyButton()->isEnabled());

    d.dialog->applyButton()->click();
    EXPECT_EQ(d.delay(ModelRig::usbID), 0.0);
    EXPECT_EQ(d.delay(ModelRig::tvID), 55.0);
    // One rebuild for both delays.
    EXPECT_EQ(d.rig.hw.callsOf(SimulatedHardware::Op::Create).size(), builds + 1);
    EXPECT_EQ(d.dialog->result(), QDialog::Accepted);
    d.rig.controller->deactivate();
}

TEST(CalibrationDialog, AFailureOrACancelLeavesTheDelaysAsTheyWere)
{
    {
        DialogRig d(false);
        d.dialog->startButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.ended(); }, 10000));
        EXPECT_TRUE(d.dialog->progressLabel()->text().startsWith(QStringLiteral("Von „TV“ war nichts zu hören.")))
            << d.dialog->progressLabel()->text().toStdString();
        EXPECT_FALSE(d.dialog->applyButton()->isEnabled());
        EXPECT_EQ(d.delay(ModelRig::usbID), 20.0);
        EXPECT_EQ(d.delay(ModelRig::tvID), 35.0);
    }
    {
        DialogRig d;
        d.dialog->show();
        d.dialog->startButton()->click();
        // The first turn of the loop begins the first measurement; cancel while it runs.
        QTest::qWait(0);
        d.dialog->cancelButton()->click();
        // Cancelling takes effect within the click, before the event loop turns again.
        EXPECT_TRUE(d.ended());
        EXPECT_TRUE(d.dialog->isVisible()); // the first "Abbrechen" ends the measurement only
        EXPECT_EQ(d.dialog->progressLabel()->text(),
                  QStringLiteral("Abgebrochen. Die Verzögerungen bleiben, wie sie waren."));
        // Further turns of the loop, in which a run that had not really stopped would go on to the
        // second output; at most one name may be listed.
        QTest::qWait(20);
        EXPECT_LE(d.room->measured.size(), 1);
        EXPECT_FALSE(d.dialog->applyButton()->isEnabled());
        EXPECT_EQ(d.delay(ModelRig::usbID), 20.0);
        EXPECT_EQ(d.delay(ModelRig::tvID), 35.0);
        d.dialog->cancelButton()->click();
        EXPECT_FALSE(d.dialog->isVisible());
    }
}

TEST(CalibrationDialog, WithoutAMicrophoneThereIsNothingToStart)
{
    DialogRig d;
    d.room->sources.clear();
    // This dialog gets a fresh measurement that was given none of the sources DialogRig sets up.
    CalibrationDialog empty(*d.rig.controller, std::make_unique<FakeMeasurement>());
    EXPECT_FALSE(empty.startButton()->isEnabled());
    EXPECT_TRUE(empty.progressLabel()->text().startsWith(QStringLiteral("Kein Mikrofon gefunden.")));
}
