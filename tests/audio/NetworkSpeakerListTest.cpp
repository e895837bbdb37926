// What the user types as another machine's address, and the added speakers as the preferences
// keep them. The sound server is a test double here: what the stored list does with what it
// reads needs no real server (the tests on real servers are in tests/platform/network).
#include "audio/NetworkSpeakerList.h"
#include "audio/NetworkAddress.h"

#include "FakeNetworkSpeakers.h"
#include "MemoryPreferences.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// The table fixes two defaults of the parser: a missing port becomes 4713, and blanks around the
// text are dropped, while letter case and a final dot stay as typed.
TEST(NetworkAddress, AcceptsHostNamesAndAddressesWithAnOptionalPort)
{
    struct Case {
        const char *text;
        const char *host;
        int port;
    };
    // A single colon splits off a port, but a bare text with several colons is one IPv6 address:
    // "fe80::1:2" keeps its ":2" in the host and gets port 4713. Brackets are what allow a port
    // after such an address, and they are not part of the host, so "[2001:db8::7]:4800" gives host
    // "2001:db8::7" and port 4800.
    const Case cases[] = {
        {"wohnzimmer", "wohnzimmer", 4713},
        {"  pi-stereo.local  ", "pi-stereo.local", 4713},
        {"Box1.example.org.", "Box1.example.org.", 4713},
        {"192.168.1.20:4714", "192.168.1.20", 4714},
        {"10.0.0.1:1", "10.0.0.1", 1},
        {"host:65535", "host", 65535},
        {"::1", "::1", 4713},
        {"fe80::1:2", "fe80::1:2", 4713},
        {"[2001:db8::7]:4800", "2001:db8::7", 4800},
        {"[::1]", "::1", 4713},
    };
    for (const Case &c : cases) {
        const auto parsed = network::parseAddress(QString::fromUtf8(c.text));
        // An assertion rather than an expectation, because the next lines dereference the
        // optional.
        ASSERT_TRUE(parsed.address) << c.text << ": " << qPrintable(parsed.problem);
        EXPECT_EQ(parsed.address->host, QString::fromUtf8(c.host)) << c.text;
        EXPECT_EQ(parsed.address->port, c.port) << c.text;
    }
}

TEST(NetworkAddress, RefusesWhatIsNoHostOrPortWithAReason)
{
    // Ports must be plain digits from 1 to 65535, so 0 and 65536 sit just outside and "+80" fails
    // on its sign. Blanks, quotes, "=" and line breaks are refused inside a host, as are scheme
    // prefixes and zone suffixes. A host made only of numbers and dots has to be a full four-part
    // IPv4 address, which rules out "127.1" and "1.2.3.4.5", and brackets may hold nothing but an
    // IPv6 address.
    const char *bad[] = {
        "",
        "   ",
        "host:0",
        "host:65536",
        "host:-1",
        "host:",
        "host:47a3",
        "host:+80",
        "-leading.example",
        "trailing-.example",
        "two..dots",
        "under_score",
        "space host",
        "host sink=evil",
        "host\nload-module",
        "a\"b",
        "tcp:host",
        "unix:/run/pulse/native",
        "127.1",
        "999.1.1.1",
        "1.2.3.4.5",
        "[::1",
        "[::1]x",
        "[host]:4713",
        "fe80::1%eth0",
        "::g",
        "ümlaut.example",
        "a.b.c:1:2:zz",
    };
    for (const char *text : bad) {
        const auto parsed = network::parseAddress(QString::fromUtf8(text));
        EXPECT_FALSE(parsed.address) << text;
        // A refusal has to bring a text to show, even for empty input.
        EXPECT_FALSE(parsed.problem.isEmpty()) << text;
    }
    // A DNS label may have at most 63 characters, so 64 is the first length refused and 63 the
    // last accepted.
    EXPECT_FALSE(network::parseAddress(QString(64, QLatin1Char('a')) + QStringLiteral(".example")).address);
    EXPECT_TRUE(network::parseAddress(QString(63, QLatin1Char('a')) + QStringLiteral(".example")).address);
}

TEST(NetworkAddress, LocalSinkNamesArePlainStableAndApart)
{
    const network::Address box{QStringLiteral("Wohnzimmer.local"), 4713};
    // The name is built from a fixed prefix, the host in lower case, the port and the remote
    // sink's own name, which makes it possible to tell from the name alone which speaker a local
    // sink belongs to.
    const QString name = network::localSinkName(box, QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo"));
    EXPECT_EQ(name, QStringLiteral("orvalune_net.wohnzimmer.local_4713.alsa_output.pci-0000_00_1f.3.analog-stereo"));
    EXPECT_TRUE(network::isPlainName(name));
    // Host names ignore case, so both spellings must lead to the same sink instead of a second
    // tunnel to the same machine.
    EXPECT_EQ(network::localSinkName({QStringLiteral("wohnzimmer.local"), 4713},
                                     QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo")),
              name);
    EXPECT_NE(network::localSinkName({QStringLiteral("wohnzimmer.local"), 4714}, QStringLiteral("s")),
              network::localSinkName(box, QStringLiteral("s")));
    // Addresses whose token would be alike stay apart, and stay plain.
    const QString v6a = network::localSinkName({QStringLiteral("fe80::1"), 4713}, QStringLiteral("s"));
    // This host is not a valid address; it is chosen because it differs from the one above only
    // where a colon meets an underscore.
    const QString v6b = network::localSinkName({QStringLiteral("fe80:_1"), 4713}, QStringLiteral("s"));
    EXPECT_NE(v6a, v6b);
    EXPECT_TRUE(network::isPlainName(v6a));
    // Asking again must give the same name: whatever keeps similar hosts apart may depend only on
    // the address, not on a counter or on chance.
    EXPECT_EQ(v6a, network::localSinkName({QStringLiteral("fe80::1"), 4713}, QStringLiteral("s")));

    // Besides separators, quotes and the empty text, a bare number and the words null, true and
    // false are refused, although they hold only letters or digits.
    for (const char *unsafe : {"", "a b", "a\"b", "a'b", "a\\b", "a=b", "123", "null", "true", "false"})
        EXPECT_FALSE(network::isPlainName(QString::fromUtf8(unsafe))) << unsafe;
}

// Lets queued answers run, along with the work they queue in turn. The number of rounds is bounded
// so that a missing answer shows up as a failed check and not as a test that hangs.
void settle()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

// A missing value and one that is not JSON both come out as an empty object, so the callers'
// checks then fail on a size or a number.
QJsonObject stored(const MemoryPreferences &preferences)
{
    return QJsonDocument::fromJson(preferences.data(NetworkSpeakerList::key).value_or(QByteArray())).object();
}

TEST(NetworkSpeakerList, AddingKeepsTheSpeakerWithWhatTheStoreDoesNotKnow)
{
    MemoryPreferences preferences;
    // Neither "volumeHint" nor "later" is a field the list works with; they stand for data that
    // must survive a rewrite, one inside an entry and one beside the list.
    preferences.plant(NetworkSpeakerList::key,
                      QByteArray(R"({"speakers":[{"host":"kueche","port":4713,"sink":"radio","description":"Radio",)"
                                 R"("volumeHint":3}],"later":{"x":1}})"));
    FakeNetworkSpeakers port;
    NetworkSpeakerList list(port, preferences);
    // The stored speakers are there as soon as the constructor returns, before any event has run.
    ASSERT_EQ(list.speakers().size(), 1);
    settle();

    std::optional<NetworkSpeaker> added;
    QString problem;
    // The empty sink name leaves the choice to the remote. The callback writes to locals by
    // reference, so the events must be run before the test ends.
    list.add({QStringLiteral("wohnzimmer"), 4713}, {}, [&](auto speaker, const QString &why) {
        added = speaker;
        problem = why;
    });
    settle();
    ASSERT_TRUE(added) << qPrintable(problem);
    EXPECT_EQ(added->remoteSink, QStringLiteral("stereo")); // the remote's default output
    EXPECT_TRUE(port.sinks.contains(added->localSink));

    const QJsonObject root = stored(preferences);
    EXPECT_EQ(root.value(QLatin1String("later")).toObject().value(QLatin1String("x")).toInt(), 1);
    const QJsonArray speakers = root.value(QLatin1String("speakers")).toArray();
    ASSERT_EQ(speakers.size(), 2);
    // The existing entry keeps its place and the new one is appended after it.
    EXPECT_EQ(speakers.at(0).toObject().value(QLatin1String("volumeHint")).toInt(), 3);
    EXPECT_EQ(speakers.at(1).toObject().value(QLatin1String("host")).toString(), QStringLiteral("wohnzimmer"));
    EXPECT_EQ(speakers.at(1).toObject().value(QLatin1String("sink")).toString(), QStringLiteral("stereo"));

    // Removing it forgets it and takes its tunnel away; the other one stays with its extra field.
    ASSERT_TRUE(list.remove(added->localSink));
    // No events are run in between: the tunnel has to be gone when remove() returns.
    EXPECT_FALSE(port.sinks.contains(added->localSink));
    const QJsonArray left = stored(preferences).value(QLatin1String("speakers")).toArray();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.at(0).toObject().value(QLatin1String("volumeHint")).toInt(), 3);
    // Removing the same sink a second time finds nothing and says so.
    EXPECT_FALSE(list.remove(added->localSink));
}

TEST(NetworkSpeakerList, AnUnreadableValueIsSetAsideAtTheNextChange)
{
    // JSON cut off in the middle, so that parsing fails as a whole and not just for one entry.
    const QByteArray corrupt("{\"speakers\": [ {\"host\": ");
    MemoryPreferences preferences;
    preferences.plant(NetworkSpeakerList::key, corrupt);
    FakeNetworkSpeakers port;
    NetworkSpeakerList list(port, preferences);
    EXPECT_TRUE(list.speakers().isEmpty());
    settle();
    // Reading alone must not write, not even to tidy up a value that cannot be parsed.
    EXPECT_EQ(preferences.writes(NetworkSpeakerList::key), 0);

    // While the old value cannot be set aside, it is not replaced.
    preferences.failWrites = true;
    bool done = false;
    list.add({QStringLiteral("wohnzimmer"), 4713}, QStringLiteral("stereo"),
             [&](auto, const QString &) { done = true; });
    settle();
    // The callback has to come even though nothing could be saved.
    ASSERT_TRUE(done);
    EXPECT_EQ(preferences.raw(NetworkSpeakerList::key).toByteArray(), corrupt);

    preferences.failWrites = false;
    done = false;
    list.add({QStringLiteral("kueche"), 4713}, QStringLiteral("stereo"), [&](auto, const QString &) { done = true; });
    settle();
    ASSERT_TRUE(done);
    EXPECT_EQ(preferences.raw(NetworkSpeakerList::unreadableKey).toByteArray(), corrupt);
    // Two, because the speaker added while writing failed is still held in memory and goes into
    // the store with the next successful write.
    EXPECT_EQ(stored(preferences).value(QLatin1String("speakers")).toArray().size(), 2);
}

TEST(NetworkSpeakerList, EntriesThatFailTheChecksAreLeftOutButKept)
{
    MemoryPreferences preferences;
    // Three entries break one rule each: a host with a blank and "=", a port above 65535, and a
    // sink name with a blank. Only the last one passes.
    preferences.plant(NetworkSpeakerList::key,
                      QByteArray(R"({"speakers":[{"host":"evil sink=x","port":4713,"sink":"s"},)"
                                 R"({"host":"ok","port":70000,"sink":"s"},{"host":"ok","port":4713,"sink":"a b"},)"
                                 R"({"host":"ok","port":4713,"sink":"s"}]})"));
    FakeNetworkSpeakers port;
    NetworkSpeakerList list(port, preferences);
    ASSERT_EQ(list.speakers().size(), 1);
    EXPECT_EQ(list.speakers().front().address.host, QStringLiteral("ok"));
    settle();
    // Nothing unchecked reached the server: only the good one was made.
    EXPECT_EQ(port.sinks, QStringList{list.speakers().front().localSink});
    // A change writes the list anew with the unusable entries still in it.
    ASSERT_TRUE(list.remove(list.speakers().front().localSink));
    const QJsonArray left = stored(preferences).value(QLatin1String("speakers")).toArray();
    // The three refused entries remain in their old order; only the good one was taken out.
    ASSERT_EQ(left.size(), 3);
    EXPECT_EQ(left.at(0).toObject().value(QLatin1String("host")).toString(), QStringLiteral("evil sink=x"));
}

TEST(NetworkSpeakerList, ARemoteThatFailsIsToldAndNothingIsKept)
{
    MemoryPreferences preferences;
    FakeNetworkSpeakers port;
    port.listFailure = network::Failure{network::Problem::authentication, {}};
    NetworkSpeakerList list(port, preferences);
    std::optional<NetworkSpeaker> added;
    QString problem;
    list.add({QStringLiteral("wohnzimmer"), 4713}, QStringLiteral("stereo"), [&](auto speaker, const QString &why) {
        added = speaker;
        problem = why;
    });
    settle();
    EXPECT_FALSE(added);
    EXPECT_TRUE(problem.contains(QStringLiteral("Anmeldung"))) << qPrintable(problem);
    EXPECT_TRUE(list.speakers().isEmpty());
    // The key itself must be missing: a failed attempt does not even write an empty list.
    EXPECT_FALSE(preferences.contains(NetworkSpeakerList::key));

    port.listFailure.reset();
    // The remote answers this time but has no sink of that name. The message must contain the
    // name, which also proves that the second callback ran, since the first message is still in
    // the variable.
    list.add({QStringLiteral("wohnzimmer"), 4713}, QStringLiteral("nebenan"), [&](auto speaker, const QString &why) {
        added = speaker;
        problem = why;
    });
    settle();
    EXPECT_FALSE(added);
    EXPECT_TRUE(problem.contains(QStringLiteral("nebenan"))) << qPrintable(problem);
}

TEST(NetworkSpeakerList, ShutDownRemovesEveryTunnelAndMakesNoneAgain)
{
    MemoryPreferences preferences;
    preferences.plant(
        NetworkSpeakerList::key,
        QByteArray(R"({"speakers":[{"host":"a","port":4713,"sink":"s"},{"host":"b","port":4713,"sink":"s"}]})"));
    FakeNetworkSpeakers port;
    // A local output, and a tunnel an earlier run that crashed left behind.
    const QString leftOver = network::localSinkName({QStringLiteral("old"), 4713}, QStringLiteral("s"));
    port.sinks = QStringList{QStringLiteral("desk"), leftOver};
    NetworkSpeakerList list(port, preferences);
    settle();
    // Four sinks: the local one, the left-over one and the two tunnels from the store. The
    // left-over tunnel is still there while the list is running.
    ASSERT_EQ(port.sinks.size(), 4);
    list.shutDown();
    // Checked before any event runs, so shutDown() has to do its work at once. The left-over
    // tunnel goes too, although its host is not in the store, while the local output stays.
    EXPECT_EQ(port.sinks, QStringList{QStringLiteral("desk")});
    settle();
    // Running the events again shows that nothing still queued brings a tunnel back.
    EXPECT_EQ(port.sinks, QStringList{QStringLiteral("desk")});
    EXPECT_EQ(list.speakers().size(), 2); // still kept for the next start
}

TEST(NetworkSpeakerList, ATunnelThatArrivesAfterTheEndIsTakenAway)
{
    MemoryPreferences preferences;
    preferences.plant(NetworkSpeakerList::key, QByteArray(R"({"speakers":[{"host":"a","port":4713,"sink":"s"}]})"));
    FakeNetworkSpeakers port;
    NetworkSpeakerList list(port, preferences);
    // The remote was read and the tunnel asked for, but the server has not answered yet.
    for (int i = 0; i < 10 && port.tunnelsAsked == 0; ++i)
        QCoreApplication::processEvents();
    // The loop above stops as soon as the request is out; settle() would run on and deliver the
    // answer too early. These two checks make sure the test really stands between request and
    // answer.
    ASSERT_EQ(port.tunnelsAsked, 1);
    ASSERT_TRUE(port.sinks.isEmpty());
    list.shutDown();
    // The answer comes only now, after the shutdown, and the sink it brings must not stay.
    settle();
    EXPECT_TRUE(port.sinks.isEmpty());
}

} // namespace
