// Speakers on another machine, played through a tunnel on the local server: the other machine
// is a second private server on a loopback TCP port.
#include "platform/network/PulseNetworkSpeakers.h"

#include "audio/NetworkAddress.h"
#include "audio/NetworkSpeakerList.h"

#include "HardwareTestSupport.h"
#include "MemoryPreferences.h"
#include "RemoteServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Runs every TEST_P below once per server kind. GetParam() picks the kind for the far machine, so
// a PulseAudio run has PulseAudio at both ends and a PipeWire run has PipeWire.
class NetworkSpeakers : public OnBothServers {
protected:
    static QList<PulseFixture::Device> remoteDevices()
    {
        return {nullDevice("stereo", "Fern Lautsprecher"), nullDevice("kueche", "Küchenradio")};
    }
    static QList<PulseFixture::Device> localDevices() { return {nullDevice("desk", "Schreibtisch", "usb")}; }

    // Counts loaded tunnels by whole argument, not by substring: splitting at spaces keeps
    // sink_name=net.x from also matching sink_name=net.xy. It looks at modules rather than sinks,
    // so a tunnel whose sink is missing still counts, and a tunnel made twice shows as 2.
    static int tunnelModules(const PulseFixture &pulse, const QString &localSink)
    {
        int count = 0;
        for (const auto &m : pulse.modules())
            count += m.name == QLatin1String("module-tunnel-sink")
                && m.arguments.split(QLatin1Char(' ')).contains(QStringLiteral("sink_name=") + localSink);
        return count;
    }
    // Asks the server itself through pactl, independently of what the port believes. The short
    // list separates its columns with tabs, so a name must fill a whole column to match, and
    // escaping keeps a dot in a name from matching any character. Two sinks of the same name give
    // false as well.
    static bool hasSink(const PulseFixture &pulse, const QString &sink)
    {
        return pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")})
                   .split(QLatin1Char('\n'))
                   .filter(QRegularExpression(QStringLiteral("\\t%1\\t").arg(QRegularExpression::escape(sink))))
                   .size()
            == 1;
    }

    // `done` tells an answer from no answer: after a wait that ran out, listing and failure are
    // both empty, which neither of them could show alone.
    struct Listed {
        std::optional<network::Listing> listing;
        std::optional<network::Failure> failure;
        bool done = false;
    };
    // Turns the asynchronous listing into a plain call by waiting for its callback.
    static Listed list(network::NetworkSpeakers &port, const network::Address &address, int timeoutMs = 8000)
    {
        Listed result;
        QObject context;
        port.listOutputs(address, &context, [&](auto listing, auto failure) {
            result = {std::move(listing), std::move(failure), true};
        });
        // The outcome of the wait is dropped here, so a caller has to check `done` before it reads
        // the listing or the failure.
        waitFor([&] { return result.done; }, timeoutMs);
        return result;
    }
};

TEST_P(NetworkSpeakers, ListsTheRemoteOutputsAndPlaysOneThroughATunnelUntilRemoved)
{
    // The default is set to the second device, so the later check on defaultOutput cannot pass
    // merely by taking the first output in the list.
    RemoteServer remote(GetParam(), remoteDevices(), {QStringLiteral("set-default-sink kueche")});
    ASSERT_TRUE(remote.ok()) << qPrintable(remote.error());
    PulseFixture local = fixture(localDevices());
    ASSERT_TRUE(local.ok()) << qPrintable(local.error());
    PulseNetworkSpeakers port(local.server());
    // Once the existing sink shows up, the port has read the local server, and what follows does
    // not race with its start.
    ASSERT_TRUE(waitFor([&] { return port.localSinks().contains(QStringLiteral("desk")); }));

    const network::Address address{remote.host(), remote.port()};
    const Listed listed = list(port, address);
    ASSERT_TRUE(listed.done);
    ASSERT_TRUE(listed.listing) << qPrintable(listed.failure ? listed.failure->detail : QString());
    QStringList names;
    // Joined as name=description, so one lookup proves that the two belong to the same output.
    for (const auto &o : listed.listing->outputs)
        names << o.name + QLatin1Char('=') + o.description;
    EXPECT_TRUE(names.contains(QStringLiteral("stereo=Fern Lautsprecher"))) << qPrintable(names.join(QLatin1Char(',')));
    EXPECT_TRUE(names.contains(QStringLiteral("kueche=Küchenradio")));
    EXPECT_EQ(listed.listing->defaultOutput, QStringLiteral("kueche"));

    const QString localSink = network::localSinkName(address, QStringLiteral("stereo"));
    // The outer optional says whether the callback came, the inner one whether it brought a
    // failure. A finished success is therefore an outer value holding an empty inner one, which is
    // why *added must be false below.
    std::optional<std::optional<network::Failure>> added;
    QObject context;
    // A description from the other machine that tries to add a property of its own.
    port.addTunnel({address, QStringLiteral("stereo"), localSink, QStringLiteral("Fern\" device.bus=\"usb")}, &context,
                   [&](auto failure) { added = failure; });
    ASSERT_TRUE(waitFor([&] { return added.has_value(); }));
    ASSERT_FALSE(*added) << qPrintable((*added)->detail);
    ASSERT_TRUE(waitFor([&] { return port.localSinks().contains(localSink); }, 5000));
    EXPECT_TRUE(hasSink(local, localSink));
    EXPECT_EQ(tunnelModules(local, localSink), 1);
    // Had the quote in the description ended its value, the rest would have been read as a second
    // property and the tunnel would claim to sit on usb.
    EXPECT_FALSE(local.sinkField(localSink, QStringLiteral("device.bus")).contains(QStringLiteral("usb")));
    // PipeWire's tunnel keeps what it was given, look-alikes in place of the quotes; PulseAudio's
    // puts the remote's own description there once connected.
    const QString expected = GetParam() == SoundServer::PipeWire ? QStringLiteral("Fern\u201D device.bus=\u201Dusb")
                                                                 : QStringLiteral("Fern Lautsprecher");
    EXPECT_TRUE(waitFor(
        [&] { return local.sinkField(localSink, QStringLiteral("tunnel.remote.description")) == expected; }, 5000))
        << qPrintable(local.sinkField(localSink, QStringLiteral("tunnel.remote.description")));
    // Taken alongside: the cycle PipeWire's graph keeps to while the tunnel plays.
    EXPECT_EQ(local.sinkField(localSink, QStringLiteral("node.latency")), QStringLiteral("256/48000"));

    // The module must be gone as soon as the call returns, so it is counted without waiting; the
    // port's own list may follow later and is polled.
    EXPECT_TRUE(port.removeTunnel(localSink));
    EXPECT_EQ(tunnelModules(local, localSink), 0);
    EXPECT_TRUE(waitFor([&] { return !port.localSinks().contains(localSink); }, 5000));
    EXPECT_TRUE(hasSink(local, QStringLiteral("desk")));
}

// What the user is told when the other machine cannot be read, and that the window's thread is
// never held while it waits.
TEST_P(NetworkSpeakers, RemoteThatRefusesOrDoesNotAnswerIsTold)
{
    PulseFixture local = fixture(localDevices());
    ASSERT_TRUE(local.ok()) << qPrintable(local.error());
    PulseNetworkSpeakers port(local.server());
    // Short enough for the silent case to end well within the six seconds it is given below.
    port.setRemoteTimeout(std::chrono::milliseconds(1500));

    // Nobody listens on this port, so the connection is turned down at once. The frozen server
    // further down is the other case: it exists but gives no answer.
    const Listed refused = list(port, {QStringLiteral("127.0.0.1"), RemoteServer::freeLoopbackPort()});
    ASSERT_TRUE(refused.done);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->problem, network::Problem::refused);

    RemoteServer remote(GetParam(), remoteDevices());
    ASSERT_TRUE(remote.ok()) << qPrintable(remote.error());
    remote.fixture().freeze();
    QElapsedTimer clock;
    clock.start();
    Listed silent;
    QObject context;
    // Called directly instead of through list(), which waits for the answer and would hide a call
    // that blocks. The 500 ms allowed below lie well under the 1500 ms bound, so a call that sat
    // out the timeout would fail.
    port.listOutputs({remote.host(), remote.port()}, &context, [&](auto listing, auto failure) {
        silent = {std::move(listing), std::move(failure), true};
    });
    // The call itself returned at once; the answer comes once the bound has passed.
    EXPECT_LT(clock.elapsed(), 500);
    waitFor([&] { return silent.done; }, 6000);
    // Thawed before the assertions, because a failing ASSERT leaves the test at once and would
    // skip this.
    remote.fixture().thaw();
    ASSERT_TRUE(silent.done);
    ASSERT_TRUE(silent.failure);
    EXPECT_EQ(silent.failure->problem, network::Problem::timeout);
}

// A server that wants the cookie of its own user: this client has another one.
TEST(NetworkSpeakersAuthentication, ServerThatWantsCredentialsIsTold)
{
    const quint16 tcp = RemoteServer::freeLoopbackPort();
    // The TCP module is loaded with neither anonymous access nor an address list, so a client has
    // to present the right cookie.
    PulseFixture remote(SoundServer::PulseAudio, {nullDevice("stereo", "Fern Lautsprecher")},
                        {QStringLiteral("load-module module-native-protocol-tcp port=%1 listen=127.0.0.1").arg(tcp)});
    ASSERT_TRUE(remote.ok()) << qPrintable(remote.error());
    PulseFixture local(SoundServer::PulseAudio, {nullDevice("desk", "Schreibtisch")});
    ASSERT_TRUE(local.ok()) << qPrintable(local.error());
    PulseNetworkSpeakers port(local.server());
    std::optional<network::Failure> failure;
    bool done = false;
    QObject context;
    port.listOutputs({QStringLiteral("127.0.0.1"), tcp}, &context, [&](auto, auto f) {
        failure = f;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }, 8000));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->problem, network::Problem::authentication) << qPrintable(failure->detail);
}

TEST_P(NetworkSpeakers, UnsafeTunnelArgumentsNeverReachTheServer)
{
    const network::Address ok{QStringLiteral("127.0.0.1"), 4713};
    EXPECT_EQ(PulseNetworkSpeakers::tunnelArguments({ok, QStringLiteral("stereo"), QStringLiteral("net.x")}),
              QStringLiteral("server=tcp:127.0.0.1:4713 sink=stereo sink_name=net.x latency_msec=100 "
                             "sink_properties='node.latency=256/48000'"));
    // An IPv6 address gets the tcp6 scheme and brackets, which keep its own colons apart from the
    // one before the port.
    EXPECT_EQ(PulseNetworkSpeakers::tunnelArguments(
                  {{QStringLiteral("::1"), 4714}, QStringLiteral("s"), QStringLiteral("n")}),
              QStringLiteral("server=tcp6:[::1]:4714 sink=s sink_name=n latency_msec=100 "
                             "sink_properties='node.latency=256/48000'"));
    EXPECT_EQ(PulseNetworkSpeakers::tunnelArguments(
                  {ok, QStringLiteral("s"), QStringLiteral("n"), QStringLiteral("Bob's \"Box\" \\ 2")}),
              QStringLiteral("server=tcp:127.0.0.1:4713 sink=s sink_name=n latency_msec=100 "
                             "sink_properties='node.latency=256/48000 "
                             "tunnel.remote.description=\"Bob\u2019s \u201DBox\u201D \uFF3C 2\"'"));
    // Each entry spoils one field: a host that smuggles in a sink argument, port 0, a remote sink
    // with an extra rate, and a local name that breaks out into a property.
    const network::Tunnel bad[] = {
        {{QStringLiteral("host sink=evil"), 4713}, QStringLiteral("s"), QStringLiteral("n")},
        {{QStringLiteral("host"), 0}, QStringLiteral("s"), QStringLiteral("n")},
        {ok, QStringLiteral("s rate=8000"), QStringLiteral("n")},
        {ok, QStringLiteral("s"), QStringLiteral("n\" device.bus=\"usb")},
    };
    PulseFixture local = fixture(localDevices());
    ASSERT_TRUE(local.ok()) << qPrintable(local.error());
    PulseNetworkSpeakers port(local.server());
    ASSERT_TRUE(waitFor([&] { return !port.localSinks().isEmpty(); }));
    const int before = int(local.modules().size());
    // Both ways in are tried: the builder must return nothing, and addTunnel must still call back,
    // with a failure. The unchanged module count afterwards shows that nothing was loaded on the
    // way.
    for (const network::Tunnel &tunnel : bad) {
        EXPECT_FALSE(PulseNetworkSpeakers::tunnelArguments(tunnel)) << qPrintable(tunnel.address.host);
        std::optional<std::optional<network::Failure>> added;
        QObject context;
        port.addTunnel(tunnel, &context, [&](auto failure) { added = failure; });
        ASSERT_TRUE(waitFor([&] { return added.has_value(); }));
        EXPECT_TRUE(*added);
    }
    EXPECT_EQ(int(local.modules().size()), before);
}

// The list the user keeps: made at start, kept across a start of the program, made again after
// the local server restarts and when the remote comes back, gone from the server at the end.
TEST_P(NetworkSpeakers, AddedSpeakerIsKeptRecreatedAndRemovedAtTheEnd)
{
    RemoteServer remote(GetParam(), remoteDevices());
    ASSERT_TRUE(remote.ok()) << qPrintable(remote.error());
    PulseFixture local = fixture(localDevices());
    ASSERT_TRUE(local.ok()) << qPrintable(local.error());
    // Outlives every list in this test, so it alone carries the speaker from one run of the
    // program to the next.
    MemoryPreferences preferences;
    const network::Address address{remote.host(), remote.port()};
    const QString localSink = network::localSinkName(address, QStringLiteral("stereo"));
    {
        PulseNetworkSpeakers port(local.server());
        NetworkSpeakerList list(port, preferences);
        std::optional<NetworkSpeaker> added;
        // A placeholder no real answer uses: the wait below ends on a speaker or on any other
        // text, even an empty one.
        QString problem = QStringLiteral("(no answer)");
        list.add(address, QStringLiteral("stereo"), [&](auto speaker, const QString &why) {
            added = speaker;
            problem = why;
        });
        ASSERT_TRUE(waitFor([&] { return added || problem != QLatin1String("(no answer)"); }, 8000));
        ASSERT_TRUE(added) << qPrintable(problem);
        EXPECT_EQ(added->localSink, localSink);
        // Only the address and the sink name were passed in, so this text was read from the
        // remote.
        EXPECT_EQ(added->description, QStringLiteral("Fern Lautsprecher"));
        ASSERT_TRUE(waitFor([&] { return list.isPresent(*added); }, 5000));
        // Shutting down unloads the tunnel but keeps the saved entry, which the second list finds
        // below.
        list.shutDown();
        EXPECT_EQ(tunnelModules(local, localSink), 0);
        EXPECT_FALSE(hasSink(local, localSink));
    }
    // The next start of the program.
    PulseNetworkSpeakers port(local.server());
    NetworkSpeakerList list(port, preferences);
    ASSERT_EQ(list.speakers().size(), 1);
    EXPECT_EQ(list.speakers().front().localSink, localSink);
    // Nothing is added this time: the list makes the tunnel from its saved entry.
    ASSERT_TRUE(waitFor([&] { return hasSink(local, localSink); }, 8000));

    // The local server restarts: what it held is gone, and the tunnel comes back.
    local.kill();
    ASSERT_TRUE(local.restart());
    ASSERT_TRUE(waitFor([&] { return hasSink(local, localSink); }, 15000));
    // Exactly one, so recovery did not load a second tunnel beside the first.
    EXPECT_EQ(tunnelModules(local, localSink), 1);

    // The other machine goes away and returns.
    remote.kill();
    ASSERT_TRUE(waitFor([&] { return !hasSink(local, localSink); }, 10000));
    // Long enough for the first attempt to make it again to find nobody there.
    waitFor([] { return false; }, 500);
    EXPECT_FALSE(hasSink(local, localSink));
    ASSERT_TRUE(remote.restart());
    ASSERT_TRUE(waitFor([&] { return hasSink(local, localSink); }, 20000));
    EXPECT_EQ(tunnelModules(local, localSink), 1);

    ASSERT_TRUE(list.remove(localSink));
    EXPECT_TRUE(list.speakers().isEmpty());
    EXPECT_EQ(tunnelModules(local, localSink), 0);
    // A fresh list over the same preferences shows that the removal was saved, not just dropped
    // from memory.
    NetworkSpeakerList again(port, preferences);
    EXPECT_TRUE(again.speakers().isEmpty());
}

// Covers the TEST_P cases only; the credentials test is a plain TEST and runs once, against
// PulseAudio.
INSTANTIATE_TEST_SUITE_P(Servers, NetworkSpeakers, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         SoundServerName());

} // namespace
