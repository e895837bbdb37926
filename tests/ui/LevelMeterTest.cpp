#include "ui/LevelMeter.h"
#include "ui/DeviceRow.h"
#include "ui/Styles.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(LevelMeter, FractionFollowsTheBarPattern)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Idle whenever there is nothing to show.
    for (double level : {0.0, 0.001, -1.0, nan}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(LevelMeter::barFraction(2, 12345.6, level, true), LevelMeter::kIdleFraction);
    }
    EXPECT_EQ(LevelMeter::barFraction(2, 12345.6, 1.0, false), LevelMeter::kIdleFraction);
    EXPECT_EQ(LevelMeter::barHeight(LevelMeter::kIdleFraction, 16), 2.0) << "0.96 points is raised to 2";

    // Hand-worked: t = 0, bar 0 gives (0 + 1) * 0.5 * 0.8 + 0.2 = 0.6; bar 1 at t = 0.5.
    EXPECT_DOUBLE_EQ(LevelMeter::barFraction(0, 0.0, 1.0, true), 0.6);
    const double a = std::sin(0.5 * 8.7 + 1.0) * 0.6, b = std::sin(2.0 + 0.5 * 3.9) * 0.4;
    EXPECT_DOUBLE_EQ(LevelMeter::barFraction(1, 0.5, 0.8, true),
                     std::min(0.8 * ((a + b + 1.0) * 0.5 * 0.8 + 0.2), 1.0));

    // Over a long stretch of time: full level stays in [0.2, 1] and reaches both ends closely;
    // half level never turns yellow.
    double low = 1, high = 0, halfHigh = 0;
    for (int step = 0; step < 20000; ++step) {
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
    EXPECT_LT(halfHigh, 0.6);
    EXPECT_EQ(LevelMeter::barHeight(1.0, 16), 16.0);
    EXPECT_NEAR(LevelMeter::barHeight(0.2, 16), 3.2, 1e-12);
}

TEST(LevelMeter, ColourBands)
{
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
    QElapsedTimer elapsed;
    elapsed.start();
    const double start = LevelMeter::monotonicSeconds();
    QThread::msleep(30);
    const double passed = LevelMeter::monotonicSeconds() - start;
    EXPECT_GE(passed, 0.029);
    EXPECT_LE(passed, double(elapsed.nsecsElapsed()) / 1e9 + 0.001);
}

TEST(LevelMeter, SizeAndRedrawsFollowItsValues)
{
    LevelMeter meter(0.7, true, 5, 16);
    EXPECT_EQ(meter.size(), QSize(25, 16));
    EXPECT_FALSE(meter.isAnimating()) << "not on screen yet";
    meter.show();
    EXPECT_TRUE(meter.isAnimating());

    double now = 1000.0;
    meter.setClock([&] { return now; });
    const QList<double> first = meter.currentFractions();
    now += 0.25;
    EXPECT_NE(meter.currentFractions(), first);

    meter.setActive(false);
    EXPECT_FALSE(meter.isAnimating());
    EXPECT_EQ(meter.currentFractions(), QList<double>(5, LevelMeter::kIdleFraction));
    meter.setActive(true);
    meter.setLevel(0.0);
    EXPECT_FALSE(meter.isAnimating()) << "motionless bars need no redraws";
    meter.setLevel(0.4);
    EXPECT_TRUE(meter.isAnimating());
    meter.hide();
    EXPECT_FALSE(meter.isAnimating());

    meter.setBarCount(0);
    EXPECT_EQ(meter.width(), 0);
    EXPECT_TRUE(meter.currentFractions().isEmpty());
    meter.show();
    EXPECT_FALSE(meter.isAnimating());
}

TEST(LevelMeter, StandsStillWhileItsWindowIsMinimized)
{
    QWidget window;
    auto *meter = new LevelMeter(0.7, true, 5, 16, &window);
    window.show();
    ASSERT_TRUE(meter->isAnimating());
    window.showMinimized();
    EXPECT_FALSE(meter->isAnimating());
    // One that appears meanwhile, as when a hot key switches the output on.
    auto *later = new LevelMeter(0.7, true, 5, 16, &window);
    later->show();
    EXPECT_FALSE(later->isAnimating());
    window.showNormal();
    EXPECT_TRUE(meter->isAnimating());
    EXPECT_TRUE(later->isAnimating());
}

TEST(DeviceRow, ValueTexts)
{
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

TEST(DeviceRow, NamesFromTheServerAreShownAsTheyAre)
{
    // Anyone on the network or in Bluetooth range chooses the name a receiver announces.
    for (const QString &name : {QStringLiteral("<b>Bar</b>"), QStringLiteral("<img src=\"/etc/x.png\">Box"),
                                QStringLiteral("Tom & Jerry's <3")}) {
        DeviceRow row(AudioOutputDevice{7, QStringLiteral("uid"), name, Transport::other}, {});
        auto *label = row.findChild<QLabel *>(QStringLiteral("deviceName"));
        ASSERT_NE(label, nullptr);
        EXPECT_GE(label->sizeHint().width(), label->fontMetrics().horizontalAdvance(name)) << name.toStdString();
    }
}
