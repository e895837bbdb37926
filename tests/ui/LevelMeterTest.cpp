/*
 * Tests how sound levels become moving bars, and how device rows show names, values and state. A
 * peak goes from the level source to the row of its device and on to that row's meter, which jumps
 * up to a higher level, falls at a fixed rate to a lower one and computes each bar from the shown
 * level and the time. The meter tests replace its clock, so falls are checked exactly without
 * waiting, while the redraw timer still runs in real time. Later tests put rows into a whole
 * window, or stand them alone, to check long, odd and huge names, layout at the minimum size and
 * access by keyboard and screen reader.
 */
#include "MainWindowTestSupport.h"

#include "ui/DeviceRow.h"
#include "ui/Icons.h"
#include "ui/LevelMeter.h"
#include "ui/Styles.h"
#include "ui/ZoneRow.h"
#include "ui/ZonesSection.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QThread>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

TEST(LevelMeter, FractionFollowsTheBarPattern)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Idle whenever there is nothing to show.
    for (double level : {0.0, 0.001, -1.0, nan}) {
        // Even 0.001 counts as nothing to show. NaN needs its own case because every ordered
        // comparison with it is false.
        SCOPED_TRACE(level);
        EXPECT_EQ(LevelMeter::barFraction(2, 12345.6, level, true), LevelMeter::kIdleFraction);
    }
    // Full level, but not active: the flag alone sends the bar to rest.
    EXPECT_EQ(LevelMeter::barFraction(2, 12345.6, 1.0, false), LevelMeter::kIdleFraction);
    EXPECT_EQ(LevelMeter::barHeight(LevelMeter::kIdleFraction, 16), 2.0) << "0.96 points is raised to 2";

    // Hand-worked: t = 0, bar 0 gives (0 + 1) * 0.5 * 0.8 + 0.2 = 0.6; bar 1 at t = 0.5.
    EXPECT_DOUBLE_EQ(LevelMeter::barFraction(0, 0.0, 1.0, true), 0.6);
    // Two sine waves weighted 0.6 and 0.4, so their sum stays within -1 and 1. Here it is about
    // -0.771, which maps to 0.291 and, times the level 0.8, to a fraction of about 0.233.
    const double a = std::sin(0.5 * 8.7 + 1.0) * 0.6, b = std::sin(2.0 + 0.5 * 3.9) * 0.4;
    EXPECT_DOUBLE_EQ(LevelMeter::barFraction(1, 0.5, 0.8, true),
                     std::min(0.8 * ((a + b + 1.0) * 0.5 * 0.8 + 0.2), 1.0));

    // Over a long stretch of time: full level stays in [0.2, 1] and reaches both ends closely;
    // half level never turns yellow.
    double low = 1, high = 0, halfHigh = 0;
    // 20000 steps of 1/24 s cover nearly 14 minutes, long enough for the two waves to drift
    // through nearly all their combinations.
    for (int step = 0; step < 20000; ++step) {
        // The large start value shows that the pattern keeps its range when the clock reads far
        // from zero.
        const double t = 800000000.0 + step * (1.0 / 24);
        for (int i = 0; i < 5; ++i) {
            const double f = LevelMeter::barFraction(i, t, 1.0, true);
            low = std::min(low, f);
            high = std::max(high, f);
            halfHigh = std::max(halfHigh, LevelMeter::barFraction(i, t, 0.5, true));
        }
    }
    EXPECT_GE(low, 0.2);
    EXPECT_LE(high, 1.0);
    EXPECT_LT(low, 0.25);
    EXPECT_GT(high, 0.95);
    // The level scales the whole bar: 0.5 times a pattern of at most 1 is 0.5, below the 0.6 where
    // yellow begins.
    EXPECT_LT(halfHigh, 0.6);
    EXPECT_EQ(LevelMeter::barHeight(1.0, 16), 16.0);
    // 3.2 lies above the minimum height of 2, so it passes unchanged.
    EXPECT_NEAR(LevelMeter::barHeight(0.2, 16), 3.2, 1e-12);
}

TEST(LevelMeter, ColourBands)
{
    // Each band includes its lower bound: 0.6 is already yellow and 0.85 already orange, while
    // values just below keep the colour before.
    const struct {
        double fraction;
        QColor colour;
    } cases[] = {
        {0.06, ui::greenColor()},    {0.5999, ui::greenColor()}, {0.6, ui::yellowColor()},
        {0.8499, ui::yellowColor()}, {0.85, ui::orangeColor()},  {1.0, ui::orangeColor()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LevelMeter::barColor(c.fraction), c.colour) << c.fraction;
}

TEST(LevelMeter, TimeFollowsTheMonotonicClock)
{
    // Started before the first reading and read after the second, so its span encloses the
    // measured one and gives an upper bound however long the sleep really takes.
    QElapsedTimer elapsed;
    elapsed.start();
    const double start = LevelMeter::monotonicSeconds();
    QThread::msleep(30);
    const double passed = LevelMeter::monotonicSeconds() - start;
    // One millisecond of slack for a sleep that ends slightly early.
    EXPECT_GE(passed, 0.029);
    EXPECT_LE(passed, double(elapsed.nsecsElapsed()) / 1e9 + 0.001);
}

TEST(LevelMeter, SizeAndRedrawsFollowItsValues)
{
    LevelMeter meter(0.7, true, 5, 16);
    double now = 1000.0;
    // From here the bars depend only on now, which the test moves by hand.
    meter.setClock([&] { return now; });
    EXPECT_EQ(meter.size(), QSize(25, 16));
    EXPECT_FALSE(meter.isAnimating()) << "not on screen yet";
    meter.show();
    EXPECT_TRUE(meter.isAnimating());

    const QList<double> first = meter.currentFractions();
    now += 0.25;
    // The level is unchanged, so only the passing of time can have moved the bars.
    EXPECT_NE(meter.currentFractions(), first);

    const QList<double> idle(5, LevelMeter::kIdleFraction);
    meter.setActive(false);
    // Switching off stops the meter at once, with no fall, although the level is still 0.7.
    EXPECT_FALSE(meter.isAnimating());
    EXPECT_EQ(meter.currentFractions(), idle);
    meter.setActive(true);
    meter.setLevel(0.0);
    EXPECT_TRUE(meter.isAnimating()) << "the last peak is still falling";
    // The time a fall from 0.7 to zero takes, plus a little so that rounding cannot leave a
    // remainder.
    now += 0.7 / LevelMeter::kFallPerSecond + 0.01;
    EXPECT_EQ(meter.currentFractions(), idle);
    // The next redraw finds the bars at rest and stops the timer.
    QTRY_VERIFY_WITH_TIMEOUT(!meter.isAnimating(), 2000);
    meter.setLevel(0.4);
    EXPECT_TRUE(meter.isAnimating());
    meter.hide();
    // A hidden meter stops its timer even with a level to show.
    EXPECT_FALSE(meter.isAnimating());

    meter.setBarCount(0);
    EXPECT_EQ(meter.width(), 0);
    EXPECT_TRUE(meter.currentFractions().isEmpty());
    meter.show();
    // On screen, active and with a level of 0.4, but there are no bars to move.
    EXPECT_FALSE(meter.isAnimating());
}

TEST(LevelMeter, ShowsAPeakAtOnceAndLetsItFallSmoothly)
{
    LevelMeter meter(0.0, true, 5, 16);
    double now = 500.0;
    meter.setClock([&] { return now; });
    EXPECT_EQ(meter.shownLevel(), 0.0);

    meter.setLevel(0.8);
    EXPECT_DOUBLE_EQ(meter.shownLevel(), 0.8);
    meter.setLevel(0.1);
    EXPECT_DOUBLE_EQ(meter.shownLevel(), 0.8) << "a lower peak lets the shown level fall, not drop";
    now += 0.2;
    // Falling is linear in time and starts at the moment the lower level was given.
    EXPECT_NEAR(meter.shownLevel(), 0.8 - 0.2 * LevelMeter::kFallPerSecond, 1e-9);
    // The bars are drawn with what is shown.
    const QList<double> fractions = meter.currentFractions();
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(fractions[i], LevelMeter::barFraction(i, now, meter.shownLevel(), true));

    // The fall has passed below 0.6 by now, so this counts as a new peak.
    meter.setLevel(0.6);
    EXPECT_DOUBLE_EQ(meter.shownLevel(), 0.6) << "a peak above the falling level lifts it at once";
    now += 0.1;
    meter.setLevel(0.2);
    EXPECT_DOUBLE_EQ(meter.shownLevel(), 0.6) << "held while it was given, it falls from here";
    now += 0.1;
    // 0.2 s have passed since the peak of 0.6, but only the second 0.1 s counts, because the level
    // was held until the lower one came.
    EXPECT_NEAR(meter.shownLevel(), 0.6 - 0.1 * LevelMeter::kFallPerSecond, 1e-9);
    // Far longer than any fall needs, so the level must stop at its target and not run on to zero.
    now += 5.0;
    EXPECT_DOUBLE_EQ(meter.shownLevel(), 0.2) << "it comes to rest on the level it is given";

    // What no sound can be: above full scale is full scale, anything else silence.
    meter.setLevel(3.0);
    EXPECT_DOUBLE_EQ(meter.shownLevel(), 1.0);
    for (double odd : {std::numeric_limits<double>::quiet_NaN(), -0.5}) {
        meter.setLevel(odd);
        // Lets the shown level sink from whatever came before, first from full scale, so that the
        // exact comparison with zero holds.
        now += 5.0;
        EXPECT_EQ(meter.shownLevel(), 0.0) << odd;
        EXPECT_EQ(meter.currentFractions(), QList<double>(5, LevelMeter::kIdleFraction));
    }
}

TEST(LevelMeter, InItsRowItMovesWithItsDevicesSoundAndRestsInSilence)
{
    WindowRig rig;
    rig.make();
    rig.tap(WindowRig::usbID);
    rig.tap(WindowRig::headsetID);
    EXPECT_TRUE(rig.levels.watched().isEmpty()) << "nothing plays before activation";
    QTest::mouseClick(rig.find<QPushButton>(QStringLiteral("activateButton")), Qt::LeftButton);
    rig.settle();
    ASSERT_TRUE(rig.controller->isActive());
    // Devices are watched by their UID, not by the numeric id used to tap the rows.
    EXPECT_EQ(rig.levels.watched(), (QSet<QString>{QStringLiteral("usb-speaker"), QStringLiteral("bt-headset")}));

    DeviceRow *usbRow = rig.row(WindowRig::usbID);
    LevelMeter *usb = usbRow->meter();
    LevelMeter *headset = rig.row(WindowRig::headsetID)->meter();
    ASSERT_NE(usb, nullptr);
    ASSERT_NE(headset, nullptr);
    double now = 100.0;
    // Both meters share one clock, so a difference between them can only come from their levels.
    usb->setClock([&] { return now; });
    headset->setClock([&] { return now; });
    const QList<double> idle(5, LevelMeter::kIdleFraction);
    EXPECT_EQ(usb->currentFractions(), idle);
    EXPECT_FALSE(usb->isAnimating());

    // Sound on one member moves its meter only, within the peak's reach.
    rig.levels.peak(QStringLiteral("usb-speaker"), 0.9f);
    EXPECT_TRUE(usb->isAnimating());
    EXPECT_FALSE(headset->isAnimating());
    EXPECT_EQ(headset->currentFractions(), idle);
    // 20 steps of 13 ms. The peak stays the last given level and does not fall, so every bar keeps
    // between 0.2 and 1 times 0.9, with a margin for 0.9f not being exactly 0.9.
    for (int step = 0; step < 20; ++step, now += 0.013) {
        for (double f : usb->currentFractions()) {
            EXPECT_GE(f, 0.2 * 0.9 - 1e-6);
            EXPECT_LE(f, 0.9 + 1e-6);
        }
    }
    // The volume setting is not what it shows.
    rig.controller->setVolume(0.1f, usbRow->device());
    rig.settle();
    // Compared with the widened float, because double(0.9f) and 0.9 are different numbers.
    EXPECT_DOUBLE_EQ(usb->level(), double(0.9f));

    // Silence: the bars sink to the idle height and stay there.
    rig.levels.peak(QStringLiteral("usb-speaker"), 0.0f);
    // The bars are computed when asked for, so they are at rest as soon as the clock has moved;
    // the timer stops only at its next real tick.
    now += 1.0;
    EXPECT_EQ(usb->currentFractions(), idle);
    QTRY_VERIFY_WITH_TIMEOUT(!usb->isAnimating(), 2000);

    // Peaks no sound can have are shown as full scale or silence.
    usbRow->setSoundLevel(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(usbRow->soundLevel(), 0.0f);
    usbRow->setSoundLevel(4.0f);
    EXPECT_EQ(usbRow->soundLevel(), 1.0f);

    // Switched off, nothing is watched; switched on again, a meter starts at rest.
    QTest::mouseClick(rig.find<QPushButton>(QStringLiteral("deactivateButton")), Qt::LeftButton);
    rig.settle();
    EXPECT_TRUE(rig.levels.watched().isEmpty());
    // The row was left at 1.0 above, so zero here shows that switching off resets it.
    EXPECT_EQ(usbRow->soundLevel(), 0.0f);
    QTest::mouseClick(rig.find<QPushButton>(QStringLiteral("activateButton")), Qt::LeftButton);
    rig.settle();
    // Asked for again, not reached through usb, so the check holds even if the row made itself a
    // new meter.
    ASSERT_NE(usbRow->meter(), nullptr);
    EXPECT_EQ(usbRow->meter()->level(), 0.0);
    EXPECT_EQ(rig.levels.watched().size(), 2);
}

TEST(LevelMeter, StandsStillWhileItsWindowIsMinimized)
{
    QWidget window;
    auto *meter = new LevelMeter(0.7, true, 5, 16, &window);
    window.show();
    ASSERT_TRUE(meter->isAnimating());
    // Qt still counts a minimized window as visible, so the meter has to look at the window's
    // state as well.
    window.showMinimized();
    EXPECT_FALSE(meter->isAnimating());
    // One that appears meanwhile, as when a hot key switches the output on.
    auto *later = new LevelMeter(0.7, true, 5, 16, &window);
    // A child added to a window already shown stays hidden until it is shown itself.
    later->show();
    EXPECT_FALSE(later->isAnimating());
    window.showNormal();
    // Nobody gave a new level: restoring the window is enough to start both.
    EXPECT_TRUE(meter->isAnimating());
    EXPECT_TRUE(later->isAnimating());
}

TEST(DeviceRow, ValueTexts)
{
    // Percentages are cut, not rounded: 0.755 gives 75 and 0.999 gives 99, so 100% appears only at
    // full volume. Values that are not finite read as 0%.
    const struct {
        float volume;
        const char *text;
    } volumes[] = {
        {0.755f, "75%"},
        {1.0f, "100%"},
        {0.0f, "0%"},
        {0.999f, "99%"},
        {0.57f, "57%"}, // 56 if multiplied in 64 bits
        {std::numeric_limits<float>::quiet_NaN(), "0%"},
        {std::numeric_limits<float>::infinity(), "0%"},
    };
    for (const auto &c : volumes)
        EXPECT_EQ(DeviceRow::volumeText(c.volume), QString::fromLatin1(c.text)) << c.volume;

    // Fractions are dropped towards zero, so -0.5 gives 0 and -7.9 gives -7. A delay beyond the
    // range of int is held at its maximum, since converting it directly would be undefined.
    const struct {
        double ms;
        const char *text;
    } delays[] = {
        {120.0, "120 ms"},        {124.99, "124 ms"}, {0.0, "0 ms"},
        {-0.5, "0 ms"},           {-7.9, "-7 ms"},    {std::numeric_limits<double>::quiet_NaN(), "0 ms"},
        {1e300, "2147483647 ms"},
    };
    for (const auto &c : delays)
        EXPECT_EQ(DeviceRow::delayText(c.ms), QString::fromLatin1(c.text)) << c.ms;
}

TEST(DeviceRow, EveryKindShowsABundledIconAndItsLabel)
{
    QStringList icons;
    // Walks the enum by number, which relies on its values running without gaps up to other; a
    // kind added after other would not be tested.
    for (int k = 0; k <= int(Transport::other); ++k) {
        const auto kind = Transport(k);
        const QString icon = DeviceRow::transportIcon(kind);
        EXPECT_TRUE(ui::hasSymbol(icon)) << icon.toStdString();
        if (kind != Transport::displayPort) // shares the display with HDMI
            icons << icon;
        DeviceRow row(AudioOutputDevice{7, QStringLiteral("uid"), QStringLiteral("Gerät"), kind}, {});
        auto *shown = row.findChild<QLabel *>(QStringLiteral("transportIcon"));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->property("symbol").toString(), icon);
        EXPECT_NE(row.findChild<QLabel *>(QStringLiteral("transportLabel"))->text().indexOf(label(kind)), -1)
            << label(kind).toStdString();
    }
    // The set drops duplicates, so equal sizes mean that no two of the collected kinds share an
    // icon.
    EXPECT_EQ(QSet<QString>(icons.begin(), icons.end()).size(), icons.size()) << icons.join(u' ').toStdString();
    EXPECT_EQ(label(Transport::network), QStringLiteral("Netzwerk"));
}

TEST(DeviceRow, NamesFromTheServerAreShownAsTheyAre)
{
    // Anyone on the network or in Bluetooth range chooses the name a receiver announces.
    for (const QString &name : {QStringLiteral("<b>Bar</b>"), QStringLiteral("<img src=\"/etc/x.png\">Box"),
                                QStringLiteral("Tom & Jerry's <3")}) {
        DeviceRow row(AudioOutputDevice{7, QStringLiteral("uid"), name, Transport::other}, {});
        auto *label = row.findChild<QLabel *>(QStringLiteral("deviceName"));
        ASSERT_NE(label, nullptr);
        // Read as rich text, the tags would vanish and the label would ask for less width than the
        // plain characters need.
        EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(name)) << name.toStdString();
    }
}

namespace {

// A real description, as ALSA names the digital outputs of a common laptop chipset.
const QString kLongName = QStringLiteral("Family 17h (Models 10h-1fh) HD Audio Controller Digital Stereo (HDMI 2)");

// The widget's rectangle in the coordinates of view, which must be one of its ancestors for
// mapTo() to work.
QRect rectIn(const QWidget *widget, const QWidget *view)
{
    return {widget->mapTo(view, QPoint(0, 0)), widget->size()};
}

} // namespace

TEST(DeviceRow, ALongNameLeavesEveryControlInTheWindowAtItsMinimumSize)
{
    WindowRig rig;
    constexpr hal::AudioObjectID longID = 13;
    rig.hw.addOutput(longID, QStringLiteral("hdmi-2"), kLongName, hal::fourCC("hdmi"));
    // The zone bears the same long name, so its row is put to the same test as the device's.
    Zone zone(kLongName, {QStringLiteral("hdmi-2"), QStringLiteral("usb-speaker")});
    zone.hotKey = HotKeyCombo{49, 0x0300, QString()}; // shift, command and Space: the longest text there is
    rig.saveZones({zone});
    rig.make();
    rig.tap(longID); // the sliders come in
    rig.tap(WindowRig::usbID);
    MainView &view = *rig.view;
    // Asks for far less than allowed, so the view ends up at its minimum size.
    view.resize(100, 100);
    rig.settle();
    ASSERT_EQ(view.size(), QSize(MainView::kMinimumWidth, MainView::kMinimumHeight));

    auto *scroll = rig.find<QScrollArea>(QStringLiteral("scrollArea"));
    // The viewport, not the scroll area: a control under a vertical scroll bar would not count as
    // shown.
    const QRect shown = rectIn(scroll->viewport(), &view);
    DeviceRow *row = rig.row(longID);
    ZoneRow *zoneRow = view.zonesSection()->rows().value(0);
    ASSERT_NE(zoneRow, nullptr);
    QList<QWidget *> scrolled{view.zonesSection()->addButton()};
    for (const char *name : {"firstLine", "transportIcon", "deviceName", "transportLabel", "selectionMark",
                             "volumeSlider", "volumeText", "delaySlider", "delayText"})
        scrolled << row->findChild<QWidget *>(QLatin1String(name));
    // The icons beside the sliders are picked up by type, whatever names they carry.
    for (QLabel *icon : row->findChild<QWidget *>(QStringLiteral("controls"))->findChildren<QLabel *>())
        scrolled << icon;
    for (const char *name : {"zoneIcon", "zoneName", "zoneDeviceCount", "zoneHotKey"})
        scrolled << zoneRow->findChild<QWidget *>(QLatin1String(name));
    for (QWidget *control : std::as_const(scrolled)) {
        // A name that matches no widget gives null, and the next line reads through the pointer.
        ASSERT_NE(control, nullptr);
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_TRUE(control->isVisible());
        const QRect at = rectIn(control, &view);
        // Rows scroll up and down, never sideways: each control lies within the visible width.
        EXPECT_GE(at.left(), shown.left());
        EXPECT_LE(at.right(), shown.right());
        EXPECT_GT(at.width(), 0);
    }
    for (const char *name : {"appearanceMenu", "reloadButton", "toneButton", "activateButton"}) {
        QWidget *control = rig.find(QLatin1String(name));
        ASSERT_NE(control, nullptr) << name;
        // These buttons do not scroll, so they must lie wholly inside the view, in height as well
        // as in width.
        EXPECT_TRUE(view.rect().contains(rectIn(control, &view))) << name;
    }

    // The names give way, elided in the middle, and are told in full where they are cut.
    for (QWidget *holder : {static_cast<QWidget *>(row), static_cast<QWidget *>(zoneRow)}) {
        auto *name = holder->findChild<ui::ElidedLabel *>();
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text(), kLongName);
        EXPECT_TRUE(name->isElided());
        EXPECT_TRUE(name->shownText().contains(u'…'));
        EXPECT_TRUE(name->shownText().startsWith(QStringLiteral("Family")));
        EXPECT_TRUE(name->shownText().endsWith(QStringLiteral("(HDMI 2)")));
        // The text with its ellipsis must itself fit, or it would be clipped a second time.
        EXPECT_LE(name->fontMetrics().horizontalAdvance(name->shownText()), name->contentsRect().width());
        EXPECT_EQ(name->toolTip(), kLongName);
        EXPECT_EQ(name->accessibleName(), kLongName);
    }
    EXPECT_EQ(row->findChild<QWidget *>(QStringLiteral("firstLine"))->accessibleName(), kLongName);
    EXPECT_EQ(zoneRow->accessibleName(), kLongName);

    // With room to spare the whole name shows, and no tooltip repeats it.
    view.resize(1000, 700);
    rig.settle();
    auto *name = row->findChild<ui::ElidedLabel *>();
    EXPECT_FALSE(name->isElided());
    EXPECT_EQ(name->shownText(), kLongName);
    EXPECT_TRUE(name->toolTip().isEmpty());
}

TEST(DeviceRow, HugeOrOddNamesAreCutForDisplayBeforeAnyLayout)
{
    // Five million characters: laid out whole, such a name held the window for seconds.
    QString huge;
    huge.reserve(5'000'000);
    // The last piece may carry the text a little past five million, so later checks use
    // huge.size() and not the round number.
    while (huge.size() < 5'000'000)
        huge += QStringLiteral("Lautsprecher ");
    DeviceRow row(AudioOutputDevice{7, QStringLiteral("uid"), huge, Transport::other}, {});
    row.resize(460, 60);
    row.show();
    auto *name = row.findChild<ui::ElidedLabel *>();
    ASSERT_NE(name, nullptr);
    // The limit counts characters of the name; the ellipsis comes on top.
    EXPECT_EQ(name->text().size(), ui::kDisplayNameLimit + 1);
    EXPECT_TRUE(name->text().endsWith(u'…'));
    EXPECT_TRUE(huge.startsWith(name->text().chopped(1)));
    EXPECT_EQ(row.findChild<QWidget *>(QStringLiteral("firstLine"))->accessibleName(), name->text());
    EXPECT_TRUE(name->isElided());
    EXPECT_EQ(row.device().name.size(), huge.size()) << "only what is shown is cut";

    // With 255 letters in front, the emoji's two UTF-16 units fall on either side of the limit of
    // 256, so the cut moves back by one and leaves 255 letters.
    const QString x255(255, u'x');
    // Each line break or tab becomes one space, so a run of three turns into three spaces. 256
    // characters pass whole, and the 257th is what brings the ellipsis.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("BT Speaker"), QStringLiteral("BT Speaker")},
        {QStringLiteral("Wohn\nzimmer\r\n\tLinks"), QStringLiteral("Wohn zimmer   Links")},
        {QStringLiteral("a\u2028b\u2029c"), QStringLiteral("a b c")},
        {QString(256, u'y'), QString(256, u'y')},
        {QString(257, u'y'), QString(256, u'y') + u'…'},
        // A character outside the basic plane is not split where the name is cut.
        {x255 + QStringLiteral("😀 mehr"), x255 + u'…'},
    };
    for (const auto &[given, shown] : cases)
        EXPECT_EQ(ui::displayName(given), shown) << given.left(40).toStdString();

    // Messages keep their line breaks and get more room, within a bound too.
    EXPECT_EQ(ui::displayMessage(QStringLiteral("Eins\nZwei")), QStringLiteral("Eins\nZwei"));
    EXPECT_EQ(ui::displayMessage(huge), huge.left(ui::kDisplayMessageLimit) + u'…');
}

TEST(DeviceRow, AMessageQuotingAHugeZoneNameIsCutInTheWindow)
{
    WindowRig rig;
    QString huge(2'000'000, u'Q');
    // Its only device does not exist, so switching the zone on must fail with a message that
    // quotes the name.
    rig.saveZones({Zone(huge, {QStringLiteral("gone")})});
    rig.make();
    rig.view->zonesSection()->rows().first()->click(); // none of its devices: the controller says so
    rig.settle();
    const QList<QLabel *> said = rig.view->findChildren<QLabel *>();
    // The zone's own label holds the same letters and is left out by its name, so what is found is
    // the message.
    const auto quoting = std::find_if(said.begin(), said.end(), [](QLabel *label) {
        return label->isVisible() && label->text().contains(QStringLiteral("QQQQ"))
            && label->objectName() != QLatin1String("zoneName");
    });
    ASSERT_NE(quoting, said.end()) << "the controller's message names the zone";
    // One more than the limit, for the ellipsis.
    EXPECT_LE((*quoting)->text().size(), ui::kDisplayMessageLimit + 1);
}

TEST(DeviceRow, TheFirstLineIsACheckBoxToScreenReadersAndTheKeyboard)
{
    int toggles = 0;
    DeviceRow::Bindings bindings;
    // Only counts. The row's state is left alone, so the test can tell a request from the answer
    // to it.
    bindings.onToggle = [&] { ++toggles; };
    DeviceRow row(AudioOutputDevice{7, QStringLiteral("bt"), QStringLiteral("BT Speaker"), Transport::bluetooth},
                  bindings);
    row.show();
    auto *line = row.findChild<QAbstractButton *>(QStringLiteral("firstLine"));
    ASSERT_NE(line, nullptr);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(line);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::CheckBox);
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("BT Speaker"));
    EXPECT_EQ(face->text(QAccessible::Description), QStringLiteral("Bluetooth"));
    EXPECT_TRUE(face->state().checkable);
    EXPECT_TRUE(face->state().focusable);
    EXPECT_FALSE(face->state().checked);

    // Pressing it through the screen reader asks the window; the window's answer ticks it.
    ASSERT_NE(face->actionInterface(), nullptr);
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Waits because the press may be carried out only once events are processed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return toggles == 1; }));
    EXPECT_FALSE(face->state().checked) << "the row keeps what the window says";
    row.setState({.isSelected = true});
    EXPECT_TRUE(face->state().checked);

    QTest::keyClick(line, Qt::Key_Space);
    QTest::keyClick(line, Qt::Key_Return);
    // One press from the screen reader, one with Space and one with Return.
    EXPECT_EQ(toggles, 3);
    row.setState({.isSelected = true, .isLocked = true});
    QTest::keyClick(line, Qt::Key_Space);
    QTest::mouseClick(line, Qt::LeftButton);
    // Neither the key nor the mouse got through, so the count stays at 3.
    EXPECT_EQ(toggles, 3) << "a locked row does not ask";

    // The sliders say whose they are.
    for (const auto &[slider, name, value] : {std::tuple{"volumeSlider", "Lautstärke: BT Speaker", "100%"},
                                              {"delaySlider", "Verzögerung: BT Speaker", "0 ms"}}) {
        QAccessibleInterface *s =
            QAccessible::queryAccessibleInterface(row.findChild<QSlider *>(QLatin1String(slider)));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->role(), QAccessible::Slider);
        EXPECT_EQ(s->text(QAccessible::Name), QString::fromUtf8(name));
        // The value is told as the same text the row shows. No volume or delay was set above, so
        // these are the defaults.
        EXPECT_EQ(s->text(QAccessible::Description), QString::fromUtf8(value));
    }
}
