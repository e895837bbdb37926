#include "PulseFixture.h"

#include <gtest/gtest.h>

TEST(PulseFixture, StartsWithShapedSinksAndSurvivesKillAndRestart)
{
    PulseFixture pulse({{QStringLiteral("bt"), QStringLiteral("BT Speaker"), QStringLiteral("bluetooth"),
                         QStringLiteral("speaker"), 48000, 2, {}}});
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("Description")), QStringLiteral("BT Speaker"));
    EXPECT_EQ(pulse.sinkField(QStringLiteral("bt"), QStringLiteral("device.bus")), QStringLiteral("bluetooth"));

    pulse.kill();
    int code = 0;
    pulse.pactl({QStringLiteral("info")}, &code);
    EXPECT_NE(code, 0);

    ASSERT_TRUE(pulse.restart()) << pulse.error().toStdString();
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("bt"));
}
