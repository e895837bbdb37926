/*
 * Checks that delay and volume choices per device are read from one JSON value in the preferences
 * and written back without losing entries the reader cannot use. The tests build a DeviceMemory on
 * a MemoryPreferences, make choices through the remember calls, then inspect the raw stored value
 * and the count of write attempts. Switching failWrites on and off shows what holds in memory
 * while saving fails and what reaches the store afterwards. A second DeviceMemory on the same
 * preferences shows what a later run would find.
 */
#include "audio/DeviceMemory.h"

#include "MemoryPreferences.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

const QString key = QStringLiteral("orvalune.devices.v1");
const QString unreadableKey = QStringLiteral("orvalune.devices.v1.unreadable");

QJsonObject stored(const MemoryPreferences &preferences)
{
    // A value that does not parse, or whose root is not an object, comes out as an empty object,
    // so a comparison with expected entries then fails instead of crashing.
    return QJsonDocument::fromJson(preferences.raw(key).toByteArray()).object();
}

} // namespace

TEST(DeviceMemory, ReadsChoicesAndWritesBackWhatItDoesNotKnow)
{
    MemoryPreferences preferences;
    // Planting does not count as a write, so the counter still stands at 0 after the reads below.
    preferences.plant(key, QByteArray(R"({"usb": {"delayMs": 120, "volume": 0.5, "eq": "flat"},
                                          "bt": {"delayMs": "viel", "volume": -0.2},
                                          "tv": {"delayMs": -5, "volume": null},
                                          "odd": 7,
                                          "schema": {"since": 3}})"));
    DeviceMemory memory(preferences);
    EXPECT_EQ(memory.delayMs(QStringLiteral("usb")), 120.0);
    EXPECT_EQ(memory.volume(QStringLiteral("usb")), 0.5f);
    // Values no device could use count as none.
    for (const char *uid : {"bt", "tv", "odd", "unbekannt"}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(memory.delayMs(QString::fromLatin1(uid)), std::nullopt);
        EXPECT_EQ(memory.volume(QString::fromLatin1(uid)), std::nullopt);
    }
    EXPECT_EQ(preferences.writes(key), 0) << "reading writes nothing";

    // Only the delay of this entry may change: its volume and the unknown "eq" must survive the
    // rewrite.
    memory.rememberDelayMs(QStringLiteral("usb"), 150);
    // Widened to double, 0.7f is about 0.699999988, so writing it out by plain conversion would
    // fail the text check further down.
    memory.rememberVolume(QStringLiteral("new"), 0.7f);
    // The unusable text "viel" gives way to 40, while the unusable volume -0.2 beside it stays as
    // it was.
    memory.rememberDelayMs(QStringLiteral("bt"), 40);
    EXPECT_EQ(preferences.raw(key).typeId(), QMetaType::QByteArray);
    const QJsonObject devices = stored(preferences);
    EXPECT_EQ(devices.value(QStringLiteral("usb")).toObject(),
              (QJsonObject{{QStringLiteral("delayMs"), 150},
                           {QStringLiteral("volume"), 0.5},
                           {QStringLiteral("eq"), QStringLiteral("flat")}}));
    EXPECT_EQ(devices.value(QStringLiteral("bt")).toObject(),
              (QJsonObject{{QStringLiteral("delayMs"), 40}, {QStringLiteral("volume"), -0.2}}));
    EXPECT_EQ(devices.value(QStringLiteral("tv")).toObject().value(QStringLiteral("delayMs")), -5);
    EXPECT_EQ(devices.value(QStringLiteral("odd")), 7);
    EXPECT_EQ(devices.value(QStringLiteral("schema")).toObject(), (QJsonObject{{QStringLiteral("since"), 3}}));
    // The float's own digits, not those of the double nearest to it.
    EXPECT_TRUE(preferences.raw(key).toByteArray().contains(R"("new":{"volume":0.7})"))
        << preferences.raw(key).toByteArray().constData();

    DeviceMemory later(preferences);
    EXPECT_EQ(later.delayMs(QStringLiteral("usb")), 150.0);
    EXPECT_EQ(later.delayMs(QStringLiteral("bt")), 40.0);
    EXPECT_EQ(later.volume(QStringLiteral("new")), 0.7f);
    EXPECT_EQ(later.volume(QStringLiteral("usb")), 0.5f);
}

TEST(DeviceMemory, UnreadableValueIsSetAsideBeforeTheFirstChoiceReplacesIt)
{
    // The second case is valid JSON with a list at its root; the third holds usable text but
    // arrives as a string rather than a byte array. All three must read as no choices.
    const std::vector<std::pair<const char *, QVariant>> cases = {
        {"not JSON", QByteArray("\xff\xfe {\"usb\":", 10)},
        {"a list", QByteArray(R"([{"usb": {"delayMs": 120}}])")},
        {"text instead of a blob", QStringLiteral(R"({"usb": {"delayMs": 120}})")},
    };
    for (const auto &[what, value] : cases) {
        SCOPED_TRACE(what);
        MemoryPreferences preferences;
        preferences.plant(key, value);
        DeviceMemory memory(preferences);
        EXPECT_EQ(memory.delayMs(QStringLiteral("usb")), std::nullopt);

        // While it cannot be set aside, it is not replaced either.
        preferences.failWrites = true;
        memory.rememberDelayMs(QStringLiteral("usb"), 60);
        // Saving the old value under the second key comes first. That fails here, so the main key
        // is not even tried.
        EXPECT_EQ(preferences.writes(key), 0);
        EXPECT_EQ(preferences.raw(key), value);
        EXPECT_EQ(memory.delayMs(QStringLiteral("usb")), 60.0) << "the choice holds for the run";

        preferences.failWrites = false;
        memory.rememberDelayMs(QStringLiteral("usb"), 65);
        EXPECT_EQ(preferences.raw(unreadableKey), value) << "byte for byte, and of the same kind";
        EXPECT_EQ(stored(preferences),
                  (QJsonObject{{QStringLiteral("usb"), QJsonObject{{QStringLiteral("delayMs"), 65}}}}));

        // Set aside once: a later choice never writes over what was put there.
        memory.rememberVolume(QStringLiteral("usb"), 0.3f);
        // The counter includes failed attempts, hence 2: one while failWrites was set, one after
        // it was cleared. The volume choice adds none.
        EXPECT_EQ(preferences.writes(unreadableKey), 2) << "the failed try and the one that held";
        EXPECT_EQ(preferences.raw(unreadableKey), value);
    }
}

// What the window's notice listens to: the preferences report the failed write, and the next
// choice writes again even when it changes nothing.
TEST(DeviceMemory, FailedSaveKeepsTheChoiceAndTheNextChoiceWritesIt)
{
    MemoryPreferences preferences;
    QObject context;
    QStringList notified;
    preferences.observe(&context, [&](const QString &changed) { notified << changed; });
    DeviceMemory memory(preferences);

    preferences.failWrites = true;
    memory.rememberDelayMs(QStringLiteral("usb"), 100);
    EXPECT_FALSE(preferences.isDurable());
    EXPECT_EQ(notified, QStringList{key});
    EXPECT_EQ(memory.delayMs(QStringLiteral("usb")), 100.0);

    preferences.failWrites = false;
    // The value equals the one already held in memory, so a plain comparison would skip it. The
    // earlier failed save must still force this write, the second attempt on the key.
    memory.rememberDelayMs(QStringLiteral("usb"), 100);
    EXPECT_TRUE(preferences.isDurable());
    EXPECT_EQ(preferences.writes(key), 2);
    EXPECT_EQ(DeviceMemory(preferences).delayMs(QStringLiteral("usb")), 100.0);

    // Saved and unchanged: nothing to write.
    memory.rememberDelayMs(QStringLiteral("usb"), 100);
    EXPECT_EQ(preferences.writes(key), 2);
}
