/*
 * Checks a zone list that loads itself from one preferences entry and writes itself back as JSON.
 * The store reads the entry when it is built; an edit that finds its zone by id changes the list,
 * sends zonesChanged and then writes the whole list once. A value that cannot be read gives an
 * empty list and is moved to a second entry by the first real edit. The first tests use
 * preferences in memory that count writes, the last two a settings file, to see what reaches the
 * disk.
 */
#include "zones/ZoneStore.h"
#include "platform/preferences/SettingsPreferences.h"

#include "MemoryPreferences.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <QSet>

#include <gtest/gtest.h>

namespace {

// The tests plant and read values under these names behind the store's back, so they must be the
// names the store uses; otherwise a planted list would go unseen.
const QString key = QStringLiteral("orvalune.zones.v1");
const QString unreadableKey = QStringLiteral("orvalune.zones.v1.unreadable");

QByteArray idText(const Zone &zone)
{
    // QUuid prints lower-case digits, while the stored form is upper case without braces.
    return zone.id.toString(QUuid::WithoutBraces).toUpper().toLatin1();
}

// Watches a store: every notification, and how many writes had happened when it came.
struct Observer {
    // The connected function keeps this and both references, so an observer must stay in place,
    // uncopied, until the last edit of the store.
    explicit Observer(ZoneStore &store, MemoryPreferences &preferences)
    {
        QObject::connect(&store, &ZoneStore::zonesChanged, [this, &store, &preferences](const QList<Zone> &zones) {
            delivered.append(zones);
            EXPECT_EQ(zones, store.zones()) << "the notification carries the new list";
            // Counted inside the signal: 0 at the first edit shows that the write had not happened
            // yet.
            writesBefore.append(preferences.writes(key));
        });
    }
    QList<QList<Zone>> delivered;
    QList<int> writesBefore;
};

} // namespace

TEST(ZoneStore, StartsEmptyAndWritesNothingWithoutStoredValue)
{
    MemoryPreferences preferences;
    ZoneStore store(preferences);
    EXPECT_TRUE(store.zones().isEmpty());
    EXPECT_FALSE(preferences.contains(key));
    EXPECT_EQ(preferences.writes(key), 0);
}

TEST(ZoneStore, LoadsTheStoredListInOrder)
{
    MemoryPreferences preferences;
    Zone a(QStringLiteral("A"), {QStringLiteral("x")});
    a.hotKey = HotKeyCombo{49, 0x1800, QStringLiteral("Strg+Alt+Leertaste")};
    // B stands before A, so a store that sorted by name would fail here.
    const QList<Zone> saved{Zone(QStringLiteral("B"), {}), a};
    // Planting does not count as a write, which is why the count is still 0 at the end.
    preferences.plant(key, encodeZones(saved));

    ZoneStore store(preferences);
    EXPECT_EQ(store.zones(), saved);
    EXPECT_EQ(store.property("zones").value<QList<Zone>>(), saved);
    EXPECT_EQ(preferences.writes(key), 0);
}

TEST(ZoneStore, EachEditNotifiesOnceThenPersistsTheWholeList)
{
    MemoryPreferences preferences;
    ZoneStore store(preferences);
    Observer observer(store, preferences);

    store.add(QStringLiteral("Wohnzimmer"), {QStringLiteral("bt"), QStringLiteral("usb")});
    // Same name and devices as before: both are kept, told apart by their ids alone.
    store.add(QStringLiteral("Wohnzimmer"), {QStringLiteral("bt"), QStringLiteral("usb")});
    store.add(QString(), {});
    ASSERT_EQ(store.zones().size(), 3);
    // These are copies, so the edits below leave them out of date.
    const Zone first = store.zones()[0], second = store.zones()[1], third = store.zones()[2];
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(second.name, QStringLiteral("Wohnzimmer"));
    EXPECT_TRUE(third.name.isEmpty());
    EXPECT_TRUE(third.deviceUIDs.isEmpty());
    EXPECT_FALSE(first.hotKey.has_value());

    // The spaces around the name are kept, as the expected text below shows.
    store.rename(second, QStringLiteral(" Küche "));
    // A stale copy still reaches the stored zone, and its stale name is not written back.
    store.setDevices({QStringLiteral("hdmi")}, second);
    // 0x0300 is the 768 in the expected text.
    store.setHotKey(HotKeyCombo{126, 0x0300, QStringLiteral("Umschalt+Super+↑")}, first);
    store.remove(third);

    // Keys come in alphabetical order, and a zone without a hot key has no such member. The
    // removed third zone is gone.
    const QByteArray expected =
        "[{\"deviceUIDs\":[\"bt\",\"usb\"],\"hotKey\":{\"display\":\"Umschalt+Super+↑\",\"keyCode\":126,"
        "\"modifiers\":768},\"id\":\""
        + idText(first)
        + "\",\"name\":\"Wohnzimmer\"},"
          "{\"deviceUIDs\":[\"hdmi\"],\"id\":\""
        + idText(second) + "\",\"name\":\" Küche \"}]";
    EXPECT_EQ(preferences.raw(key).toByteArray(), expected);
    // The type matters as much as the bytes: the same JSON held as a string counts as unreadable
    // when loaded.
    EXPECT_EQ(preferences.raw(key).typeId(), QMetaType::QByteArray);

    // Three adds, a rename, a device change, a hot key and a removal make 7.
    EXPECT_EQ(observer.delivered.size(), 7);
    EXPECT_EQ(preferences.writes(key), 7);
    EXPECT_EQ(observer.writesBefore, (QList<int>{0, 1, 2, 3, 4, 5, 6})) << "notify first, then one write";

    ASSERT_EQ(store.zones().size(), 2);
    EXPECT_EQ(store.zones()[1].id, second.id) << "rename keeps identity and position";

    // Clearing drops the member from the text instead of writing null.
    store.setHotKey(std::nullopt, store.zones()[0]);
    EXPECT_FALSE(preferences.raw(key).toByteArray().contains("hotKey"));
    EXPECT_EQ(decodeZones(preferences.raw(key).toByteArray()), store.zones());
    EXPECT_FALSE(preferences.contains(unreadableKey));
}

TEST(ZoneStore, EditsOfAbsentZonesChangeAndWriteNothing)
{
    MemoryPreferences preferences;
    ZoneStore store(preferences);
    store.add(QStringLiteral("A"), {QStringLiteral("x")});
    const QList<Zone> before = store.zones();
    const QByteArray stored = preferences.raw(key).toByteArray();
    // Attached after the add, so it must hear nothing at all; the one write counted below is that
    // add's.
    Observer observer(store, preferences);

    // Equal to the stored zone in all but the id, so an edit that matched by name or devices would
    // be caught.
    Zone stranger = before[0];
    stranger.id = QUuid::createUuid();
    store.rename(stranger, QStringLiteral("B"));
    store.setDevices({QStringLiteral("y")}, stranger);
    store.setHotKey(HotKeyCombo{49, 0, QStringLiteral("Space")}, stranger);
    store.remove(stranger);

    EXPECT_EQ(store.zones(), before);
    EXPECT_TRUE(observer.delivered.isEmpty());
    EXPECT_EQ(preferences.writes(key), 1);
    EXPECT_EQ(preferences.raw(key).toByteArray(), stored);
}

// A list saved with two zones under one id: each would find the other's edits and hot key.
TEST(ZoneStore, LaterZonesWithAnIdAlreadyTakenGetFreshOnesWrittenWithTheNextEdit)
{
    MemoryPreferences preferences;
    const Zone first(QStringLiteral("A"), {QStringLiteral("x")});
    const Zone other(QStringLiteral("C"), {});
    // Copying a zone copies its id, so second and third share the id of first. In the list below,
    // positions 2 and 3 clash with position 0.
    Zone second = first;
    second.name = QStringLiteral("B");
    second.deviceUIDs = {QStringLiteral("y")};
    second.hotKey = HotKeyCombo{40, 0x1800, QStringLiteral("Strg+Alt+K")};
    Zone third = second;
    third.name = QStringLiteral("D");
    const QByteArray stored = encodeZones({first, other, second, third});
    preferences.plant(key, stored);
    ZoneStore store(preferences);

    // No zone is lost or reordered; the first keeps the id, the others keep all else.
    const QList<Zone> loaded = store.zones();
    ASSERT_EQ(loaded.size(), 4);
    EXPECT_EQ(loaded[0], first);
    EXPECT_EQ(loaded[1], other);
    for (const auto &[index, original] : {std::pair(2, second), std::pair(3, third)}) {
        SCOPED_TRACE(index);
        // Only the id is taken from the loaded zone, so the comparison still covers name, devices
        // and hot key.
        Zone expected = original;
        expected.id = loaded[index].id;
        EXPECT_EQ(loaded[index], expected);
        EXPECT_FALSE(loaded[index].id.isNull());
    }
    const QSet<QUuid> ids{loaded[0].id, loaded[1].id, loaded[2].id, loaded[3].id};
    EXPECT_EQ(ids.size(), 4);
    EXPECT_EQ(preferences.writes(key), 0) << "loading writes nothing";
    EXPECT_EQ(preferences.raw(key), stored);

    // Each is a zone of its own now: an edit reaches it alone, and goes out with the new ids.
    store.rename(loaded[2], QStringLiteral("B2"));
    EXPECT_EQ(store.zones()[0].name, QStringLiteral("A"));
    EXPECT_EQ(store.zones()[2].name, QStringLiteral("B2"));
    EXPECT_EQ(decodeZones(preferences.data(key).value_or(QByteArray())), store.zones());
    // Four zones become three: the zones that once shared this id no longer answer to it.
    store.remove(loaded[0]);
    EXPECT_EQ(store.zones().size(), 3);

    // Had the edits left out the fresh ids, this store would draw new random ones and the lists
    // would differ.
    ZoneStore again(preferences);
    EXPECT_EQ(again.zones(), store.zones()) << "the repaired ids are the stored ones from now on";
}

TEST(ZoneStore, UnreadableStoredValueIsKeptUntilTheFirstEdit)
{
    const Zone good(QStringLiteral("A"), {QStringLiteral("x")});
    QByteArray oneBadZone = encodeZones({good, good});
    // Name is the last key, so the first zone ends in "}," and the second in "}]". The pattern
    // includes the comma and therefore breaks the first zone only.
    oneBadZone.replace("\"name\":\"A\"},", "\"nam\":\"A\"},");
    // The length 11 is 10 visible bytes plus the NUL, which a plain literal would cut off.
    const std::vector<std::pair<const char *, QVariant>> cases = {
        {"not JSON", QByteArray("\xff\xfe garbage\0", 11)},
        {"an object", QByteArray("{}")},
        {"one bad zone", oneBadZone},
        {"text instead of a blob", QString::fromLatin1(encodeZones({good}))},
    };
    for (const auto &[what, value] : cases) {
        SCOPED_TRACE(what);
        MemoryPreferences preferences;
        preferences.plant(key, value);
        ZoneStore store(preferences);
        Observer observer(store, preferences);
        EXPECT_TRUE(store.zones().isEmpty());

        Zone stranger = good;
        stranger.id = QUuid::createUuid();
        store.remove(stranger);
        // The planted text may contain this zone, but it was not loaded, so the rename finds
        // nothing and must not write.
        store.rename(good, QStringLiteral("B"));
        EXPECT_EQ(preferences.writes(key), 0);
        EXPECT_EQ(preferences.raw(key), value) << "byte for byte, and of the same type";

        store.add(QStringLiteral("Neu"), {});
        EXPECT_EQ(observer.delivered.size(), 1);
        EXPECT_EQ(decodeZones(preferences.raw(key).toByteArray()), store.zones());
        // The zones it may still hold are not lost with that edit: they are set aside once.
        store.rename(store.zones()[0], QStringLiteral("Neuer"));
        // Setting aside again on the second edit would replace the original with the list the
        // first edit had already written.
        EXPECT_EQ(preferences.raw(unreadableKey), value);
        EXPECT_EQ(preferences.writes(unreadableKey), 1);
    }
}

// Saved while the configuration folder is a file: the zone stays for the run, and the next
// edit that can be saved writes it with the rest.
TEST(ZoneStore, FailedWriteKeepsTheEditAndTheNextEditSavesIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("Orvalune"));
    {
        // A plain file takes the name the folder needs, so the settings file cannot be created
        // beneath it. The inner scope closes it before the store writes.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    SettingsPreferences preferences(folder + QStringLiteral("/Orvalune.conf"));
    ZoneStore store(preferences);
    store.add(QStringLiteral("A"), {QStringLiteral("x")});
    EXPECT_EQ(store.zones().size(), 1);
    EXPECT_FALSE(preferences.isDurable());

    // The file has to go first, since the folder takes the same name.
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().mkdir(folder));
    store.add(QStringLiteral("B"), {});
    EXPECT_TRUE(preferences.isDurable());
    // QSettings objects on one path share cached values within a process; a copy under another
    // name shows what was really saved.
    const QString copy = dir.filePath(QStringLiteral("copy.conf"));
    ASSERT_TRUE(QFile::copy(folder + QStringLiteral("/Orvalune.conf"), copy));
    SettingsPreferences onDisk(copy);
    // A is there too, because the write for B carried the whole list.
    EXPECT_EQ(ZoneStore(onDisk).zones(), store.zones());
}

TEST(ZoneStore, FreshStoreOnTheSameSettingsFileSeesTheSameList)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("Orvalune.conf"));
    QList<Zone> expected;
    {
        SettingsPreferences preferences(file);
        ZoneStore store(preferences);
        // Quotes, commas, equals signs and semicolons have a meaning in INI files, so these must
        // come back unharmed.
        store.add(QStringLiteral("Wohnzimmer, \"oben\""), {QStringLiteral("bt"), QStringLiteral("a=b;c")});
        store.add(QStringLiteral("Büro"), {});
        store.add(QStringLiteral("weg"), {});
        // The largest 32-bit value would change if it passed through a signed int. The text is
        // already the one these codes give; encoding would rewrite another one, and the reloaded
        // zone would then differ.
        store.setHotKey(HotKeyCombo{4294967295u, 0x1900, QStringLiteral("Strg+Alt+Super+Taste 4294967295")},
                        store.zones()[1]);
        store.remove(store.zones()[2]);
        expected = store.zones();

        // What is on disk now, read through a file QSettings has never seen in this process.
        const QString copy = dir.filePath(QStringLiteral("copy.conf"));
        ASSERT_TRUE(QFile::copy(file, copy));
        SettingsPreferences onDisk(copy);
        EXPECT_EQ(ZoneStore(onDisk).zones(), expected);
    }
    // The first store and its preferences are gone by now, so this reads as a new start would.
    SettingsPreferences reopened(file);
    ZoneStore store(reopened);
    EXPECT_EQ(store.zones(), expected);
    ASSERT_EQ(store.zones().size(), 2);
    EXPECT_EQ(store.zones()[1].name, QStringLiteral("Büro"));
}
