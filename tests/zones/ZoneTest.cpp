/*
 * Pins down the zone value and the JSON text it is stored as. Encoding gives one compact form with
 * sorted keys and upper-case ids. Decoding accepts other spacing, key order, number notation and
 * unknown keys, but returns nothing for the whole document if one part is malformed. The display
 * text of a key combination is brought into the desktop form on the way in and out, with the help
 * of its codes. The helpers at the top build documents from small pieces, so that a case can
 * differ from a valid one in a single place.
 */
#include "zones/Zone.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

const QString idText = QStringLiteral("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
// Globals in one file are built from top to bottom, so idText has to stay above id, and idMember
// above base.
const QUuid id = QUuid::fromString(idText);

Zone zone(const QString &name, const QStringList &uids, std::optional<HotKeyCombo> hotKey = std::nullopt)
{
    // The constructor draws a random id, so two calls with equal arguments give unequal zones.
    // Compare against the same object, or set the id as the tests below do.
    Zone z(name, uids);
    z.hotKey = std::move(hotKey);
    return z;
}

// One zone object with a replaceable member, for documents that differ in one place only.
QByteArray list(const QByteArray &members)
{
    return "[{" + members + "}]";
}
// Must spell the same id as idText, because decoded zones are compared with the value parsed from
// that.
const QByteArray idMember = "\"id\":\"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8\"";
const QByteArray base = idMember + ",\"name\":\"Wohnzimmer\",\"deviceUIDs\":[\"bt\",\"usb\"]";
QByteArray withHotKey(const QByteArray &hotKeyMembers)
{
    // Put after base, so the braces here close around the combination alone and the argument may
    // be empty.
    return list(base + ",\"hotKey\":{" + hotKeyMembers + "}");
}

} // namespace

TEST(Zone, CreationGivesFreshIdAndNoHotKey)
{
    const Zone a(QStringLiteral("A"), {QStringLiteral("x")});
    const Zone b(QStringLiteral("A"), {QStringLiteral("x")});
    EXPECT_FALSE(a.id.isNull());
    EXPECT_NE(a.id, b.id);
    // Variant DCE with version Random means a version 4 UUID: drawn at random, not derived from
    // the name or the devices.
    EXPECT_EQ(a.id.variant(), QUuid::DCE);
    EXPECT_EQ(a.id.version(), QUuid::Random);
    EXPECT_FALSE(a.hotKey.has_value());
}

TEST(Zone, EqualityAndHashCoverEveryField)
{
    const HotKeyCombo key{49, 0x1800, QStringLiteral("Strg+Alt+Leertaste")};
    const Zone original = zone(QStringLiteral("Küche"), {QStringLiteral("a"), QStringLiteral("b")}, key);

    const Zone copy = original; // NOLINT(performance-unnecessary-copy-initialization): a copy is what is compared
    EXPECT_EQ(copy, original);
    // Equal values must hash alike under the same seed; 7 is just a seed other than the default 0.
    EXPECT_EQ(qHash(copy, 7), qHash(original, 7));

    struct Change {
        const char *what;
        std::function<void(Zone &)> apply;
    };
    // Each row alters one field, some as little as possible: the name changes only the case of a
    // letter, and the order row keeps the same two devices.
    const std::vector<Change> changes = {
        {"id", [](Zone &z) { z.id = QUuid::createUuid(); }},
        {"name", [](Zone &z) { z.name = QStringLiteral("küche"); }},
        {"uid order",
         [](Zone &z) {
             z.deviceUIDs = {QStringLiteral("b"), QStringLiteral("a")};
         }},
        {"uid count", [](Zone &z) { z.deviceUIDs.append(QStringLiteral("b")); }},
        {"hot key removed", [](Zone &z) { z.hotKey.reset(); }},
        {"key code", [](Zone &z) { z.hotKey->keyCode = 36; }},
        {"modifiers", [](Zone &z) { z.hotKey->modifiers = 0x0100; }},
        {"display", [](Zone &z) { z.hotKey->display = QStringLiteral("Strg+Alt+Space"); }},
    };
    QSet<Zone> seen{original};
    for (const Change &change : changes) {
        SCOPED_TRACE(change.what);
        // Each round starts from the original. With a shared object, the row that removes the hot
        // key would leave the later rows reaching into an empty optional.
        Zone changed = original;
        change.apply(changed);
        EXPECT_NE(changed, original);
        seen.insert(changed);
    }
    // The 8 changes and the original make 9 entries. QSet settles equal hashes with ==, so this
    // asks for distinct values, not for a hash without collisions.
    EXPECT_EQ(seen.size(), qsizetype(changes.size() + 1));
}

TEST(ZoneJson, EncodesCompactWithUpperCaseIdAndNoHotKeyWhenNone)
{
    Zone z = zone(QStringLiteral("Büro \"1\""), {QStringLiteral("bt"), QStringLiteral("bt")});
    // Parsed from lower-case text, so the upper case expected below has to come from the encoder.
    // The repeated device must stay in the list twice.
    z.id = QUuid::fromString(idText.toLower());
    EXPECT_EQ(encodeZones({z}),
              QByteArray(R"([{"deviceUIDs":["bt","bt"],"id":")" + idText.toLatin1() + R"(","name":"Büro \"1\""}])"));

    // The text written is the one the codes give, not whatever the combination carried.
    z.hotKey = HotKeyCombo{4294967295u, 0, QStringLiteral("⇧")};
    // Modifiers of 0 give no prefix, and a key code without a name of its own becomes "Taste" and
    // its number, so the arrow is replaced by "Taste 4294967295".
    EXPECT_EQ(encodeZone(z),
              QByteArray(R"({"deviceUIDs":["bt","bt"],"hotKey":{"display":"Taste 4294967295",)"
                         R"("keyCode":4294967295,"modifiers":0},)"
                         R"("id":")"
                         + idText.toLatin1() + R"(","name":"Büro \"1\""})"));

    // An empty list is still a document: empty text would be refused when read back.
    EXPECT_EQ(encodeZones({}), QByteArray("[]"));
}

TEST(ZoneJson, DecodesValidDocuments)
{
    const QStringList uids{QStringLiteral("bt"), QStringLiteral("usb")};
    // Name, devices and id are the same for all rows and checked in the loop; a row supplies just
    // the combination it expects.
    struct Case {
        const char *what;
        QByteArray json;
        std::optional<HotKeyCombo> hotKey;
    };
    const std::vector<Case> cases = {
        {"no hot key", list(base), std::nullopt},
        {"null hot key", list(base + ",\"hotKey\":null"), std::nullopt},
        {"unknown keys ignored", list(base + ",\"colour\":[1,{}],\"hotKey\":null"), std::nullopt},
        {"hot key", withHotKey("\"keyCode\":49,\"modifiers\":6144,\"display\":\"Strg+Alt+Leertaste\""),
         HotKeyCombo{49, 6144, QStringLiteral("Strg+Alt+Leertaste")}},
        {"largest key code, no modifiers, unknown key",
         withHotKey("\"x\":true,\"keyCode\":4294967295,\"modifiers\":0,\"display\":\"\""),
         HotKeyCombo{4294967295u, 0, QStringLiteral("Taste 4294967295")}},
        {"whole numbers in other notations", withHotKey("\"keyCode\":1e3,\"modifiers\":256.0,\"display\":\"d\""),
         HotKeyCombo{1000, 256, QStringLiteral("Super+Taste 1000")}},
        {"whitespace, key order, escapes",
         " [ {\n\"deviceUIDs\" : [ \"\\u0062t\" , \"usb\" ] ,\t\"name\":\"Wohn\\u007Aimmer\", " + idMember + " } ] \n",
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto zones = decodeZones(c.json);
        ASSERT_TRUE(zones.has_value()) << c.json.constData();
        ASSERT_EQ(zones->size(), 1);
        const Zone &z = zones->front();
        EXPECT_EQ(z.id, id);
        EXPECT_EQ(z.name, QStringLiteral("Wohnzimmer"));
        EXPECT_EQ(z.deviceUIDs, uids);
        EXPECT_EQ(z.hotKey, c.hotKey);
    }

    // Lower-case ids are read although upper case is what gets written; an empty name and an empty
    // device list are valid too.
    const auto lowerCase =
        decodeZones(list("\"id\":\"" + idText.toLower().toLatin1() + "\",\"name\":\"\",\"deviceUIDs\":[]"));
    ASSERT_TRUE(lowerCase.has_value());
    EXPECT_EQ(lowerCase->front().id, id);
    EXPECT_TRUE(lowerCase->front().deviceUIDs.isEmpty());

    const auto nil =
        decodeZones(list("\"id\":\"00000000-0000-0000-0000-000000000000\",\"name\":\"\",\"deviceUIDs\":[]"));
    ASSERT_TRUE(nil.has_value());
    EXPECT_TRUE(nil->front().id.isNull());

    // An empty list is a result, not the missing value that stands for a refused document.
    EXPECT_EQ(decodeZones("[]"), QList<Zone>());
}

TEST(ZoneJson, RefusesMalformedDocumentsWhole)
{
    const QByteArray good = "{" + base + "}";
    const QByteArray key = "\"keyCode\":49,\"modifiers\":256,\"display\":\"d\"";
    // Takes the raw JSON value with its quotes, so a case can also pass a number.
    auto idList = [](const QByteArray &idValue) {
        return list("\"id\":" + idValue + ",\"name\":\"n\",\"deviceUIDs\":[]");
    };
    // In the row with one bad zone, mid(1) cuts the opening bracket that list() added, which
    // leaves one array of two zones, the second without a name. The bytes ed a0 80 would be
    // U+D800, which UTF-8 does not allow. 4294967296 is one more than 32 bits hold,
    // 18446744073709551616 one more than 64 bits hold, and 4294967295.5 would slip into range if
    // the fraction were cut off first. 1e400 is beyond a double.
    const std::vector<std::pair<const char *, QByteArray>> cases = {
        {"empty", ""},
        {"not JSON", "zones"},
        {"top-level object", good},
        {"top-level null", "null"},
        {"trailing garbage", "[]x"},
        {"trailing NUL", QByteArray("[]\0", 3)},
        {"second document", "[][]"},
        {"invalid UTF-8", list(idMember + ",\"name\":\"\xff\",\"deviceUIDs\":[]")},
        {"encoded surrogate", list(idMember + ",\"name\":\"\xed\xa0\x80\",\"deviceUIDs\":[]")},
        {"truncated", "[" + good},
        {"element not an object", "[" + good + ",1]"},
        {"one bad zone among good ones", "[" + good + "," + list(idMember + ",\"deviceUIDs\":[]").mid(1)},
        {"missing id", list("\"name\":\"n\",\"deviceUIDs\":[]")},
        {"missing name", list(idMember + ",\"deviceUIDs\":[]")},
        {"missing deviceUIDs", list(idMember + ",\"name\":\"n\"")},
        {"id in braces", idList("\"{" + idText.toLatin1() + "}\"")},
        {"id without hyphens", idList("\"" + idText.toLatin1().replace("-", "") + "\"")},
        {"id with trailing text", idList("\"" + idText.toLatin1() + "0\"")},
        {"id one digit short", idList("\"" + idText.toLatin1().chopped(1) + "\"")},
        {"id with a non-hex digit", idList("\"" + idText.toLatin1().replace('F', 'G') + "\"")},
        {"id with hyphen moved", idList("\"6F1C2A3-B4D5E-4F60-8172-93A4B5C6D7E8\"")},
        {"id not a string", idList("42")},
        {"name not a string", list(idMember + ",\"name\":null,\"deviceUIDs\":[]")},
        {"deviceUIDs not an array", list(idMember + ",\"name\":\"n\",\"deviceUIDs\":\"bt\"")},
        {"a UID not a string", list(idMember + ",\"name\":\"n\",\"deviceUIDs\":[\"bt\",7]")},
        {"hotKey a string", list(base + ",\"hotKey\":\"⌘A\"")},
        {"hotKey false", list(base + ",\"hotKey\":false")},
        {"hotKey empty", withHotKey("")},
        {"no keyCode", withHotKey("\"modifiers\":256,\"display\":\"d\"")},
        {"no modifiers", withHotKey("\"keyCode\":49,\"display\":\"d\"")},
        {"no display", withHotKey("\"keyCode\":49,\"modifiers\":256")},
        {"display not a string", withHotKey("\"keyCode\":49,\"modifiers\":256,\"display\":5")},
        {"negative keyCode", withHotKey("\"keyCode\":-1,\"modifiers\":256,\"display\":\"d\"")},
        {"negative modifiers", withHotKey("\"keyCode\":49,\"modifiers\":-256,\"display\":\"d\"")},
        {"keyCode 2^32", withHotKey("\"keyCode\":4294967296,\"modifiers\":256,\"display\":\"d\"")},
        {"modifiers 2^32", withHotKey("\"keyCode\":49,\"modifiers\":4294967296,\"display\":\"d\"")},
        {"keyCode beyond 64 bits", withHotKey("\"keyCode\":18446744073709551616,\"modifiers\":0,\"display\":\"d\"")},
        {"fractional keyCode", withHotKey("\"keyCode\":1.5,\"modifiers\":256,\"display\":\"d\"")},
        {"fraction just above the range", withHotKey("\"keyCode\":4294967295.5,\"modifiers\":0,\"display\":\"d\"")},
        {"keyCode as text", withHotKey("\"keyCode\":\"49\",\"modifiers\":256,\"display\":\"d\"")},
        {"keyCode true", withHotKey("\"keyCode\":true,\"modifiers\":256,\"display\":\"d\"")},
        {"keyCode null", withHotKey("\"keyCode\":null,\"modifiers\":256,\"display\":\"d\"")},
        {"keyCode too large to represent", withHotKey("\"keyCode\":1e400,\"modifiers\":256,\"display\":\"d\"")},
    };
    // Were base or these members invalid themselves, the rows built on them would be refused for
    // the wrong reason and still pass.
    ASSERT_TRUE(decodeZones(withHotKey(key)).has_value()) << "the fixture itself must be valid";
    for (const auto &[what, json] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(decodeZones(json).has_value()) << json.constData();
    }
}

TEST(ZoneJson, RoundTripsListsAndSingleZones)
{
    Zone unusual = zone(QString(), {});
    // A lone surrogate has no valid UTF-8 form, so it can come through only as a JSON escape. The
    // NUL must not end the name early either.
    unusual.name = QStringLiteral("Emoji 🎧, tab\t, NUL") + QChar(0) + QStringLiteral(", lone ") + QChar(0xD800);
    // The display texts are already in the form that encoding gives, or the zones would not come
    // back equal. With all 32 modifier bits set, the text names four keys, while the number keeps
    // the other bits as well.
    const QList<Zone> zones = {
        zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("bluez_sink.00_11"), QStringLiteral("alsa_output.usb")},
             HotKeyCombo{4294967295u, 0, QStringLiteral("Taste 4294967295")}),
        unusual,
        zone(QStringLiteral("Wohnzimmer"), {QStringLiteral("x"), QStringLiteral("x")},
             HotKeyCombo{0, 4294967295u, QStringLiteral("Strg+Alt+Umschalt+Super+A")}),
    };
    EXPECT_EQ(decodeZones(encodeZones(zones)), zones);
    for (const Zone &z : zones)
        EXPECT_EQ(decodeZone(encodeZone(z)), z);
    // The two decoders do not stand in for each other, though they share the zone format.
    EXPECT_FALSE(decodeZone(encodeZones(zones)).has_value()) << "one zone is an object, not a list";

    // A null hot key read in is left out when written again.
    const auto decoded = decodeZones(list(base + ",\"hotKey\":null"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(encodeZones(*decoded).contains("hotKey"));
}

TEST(ZoneJson, CombinationsStoredInTheGlyphFormLoadAndAreWrittenInTheDesktopForm)
{
    // The modifiers add up from bits: 6144 is Strg+Alt, 256 is Super, 768 is 512 for Umschalt plus
    // 256, and 6400 is 6144 plus 256. So the text expected for each zone below can be worked out
    // from its number.
    const QByteArray stored = "[{" + base + R"(,"hotKey":{"keyCode":40,"modifiers":6144,"display":"⌃⌥K"}},)"
        + R"({"id":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","name":"Bad","deviceUIDs":[],)"
        + R"("hotKey":{"keyCode":6,"modifiers":768,"display":"⇧⌘Y"}},)"
        + R"({"id":"1A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9","name":"Flur","deviceUIDs":[],)"
        + R"("hotKey":{"keyCode":49,"modifiers":6400,"display":"⌃⌥⌘Space"}}])";
    const auto zones = decodeZones(stored);
    ASSERT_TRUE(zones.has_value());
    ASSERT_EQ(zones->size(), 3);
    // Codes and modifier bits stay as they were; a layout's character ("Y" on the key that is Z
    // on the reference keyboard) survives the change of form.
    EXPECT_EQ((*zones)[0].hotKey, (HotKeyCombo{40, 6144, QStringLiteral("Strg+Alt+K")}));
    EXPECT_EQ((*zones)[1].hotKey, (HotKeyCombo{6, 768, QStringLiteral("Umschalt+Super+Y")}));
    // Unlike the letter Y, "Space" is a key name and not a layout's character, so it turns into
    // the desktop word.
    EXPECT_EQ((*zones)[2].hotKey, (HotKeyCombo{49, 6400, QStringLiteral("Strg+Alt+Super+Leertaste")}));
    // After loading, the kept text and the computed one agree, so writing has nothing left to
    // change.
    for (const Zone &z : *zones)
        EXPECT_EQ(z.hotKey->displayText(), z.hotKey->display);

    const QByteArray written = encodeZones(*zones);
    EXPECT_TRUE(written.contains(R"("hotKey":{"display":"Strg+Alt+K","keyCode":40,"modifiers":6144})"))
        << written.constData();
    EXPECT_TRUE(written.contains(R"("display":"Umschalt+Super+Y","keyCode":6,"modifiers":768)")) << written.constData();
    EXPECT_FALSE(written.contains("⌃") || written.contains("⌥") || written.contains("⇧") || written.contains("⌘"));
    // Reading the new form must change nothing more: a second pass that altered the text again
    // would show up here.
    EXPECT_EQ(decodeZones(written), zones);
}
