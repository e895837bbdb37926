#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Speakers on other machines: another computer's sound server reached over the network, its
// outputs listed, and one of them played through a tunnel sink on the local server, which the
// rest of the system then sees as one more output device.
namespace network {

// A checked server address (see NetworkAddress.h): a host name or IP address and a TCP port.
struct Address {
    QString host;
    int port = 4713;
    friend bool operator==(const Address &, const Address &) = default;
};

struct RemoteOutput {
    QString name;        // the sink's name on the remote server
    QString description; // as the remote desktop shows it
};

struct Listing {
    QList<RemoteOutput> outputs;
    QString defaultOutput; // the remote server's default sink; may be empty
};

enum class Problem {
    refused,        // nothing accepts connections there
    authentication, // the server wants credentials this user has not set up
    timeout,        // no answer in time
    goneAway,       // the connection broke off
    unknownHost,    // the name does not resolve
    noSuchOutput,   // the server has no output of that name
    unsafeName,     // the remote output's name cannot be handed on safely
    localServer,    // the local server refused or did not answer
};

struct Failure {
    Problem problem = Problem::localServer;
    QString detail; // the server's own words, for the log
};

// A server found on the local network.
struct DiscoveredServer {
    QString name; // as the server announces itself
    Address address;
};

// One tunnel on the local server: to `remoteSink` at `address`, as the sink `localSink`.
struct Tunnel {
    Address address;
    QString remoteSink;
    QString localSink;
    // The remote output's own name, for the desktop to show where the server cannot learn it
    // (PipeWire's tunnel); may be empty.
    QString description{};
};

class NetworkSpeakers {
public:
    using ListDone = std::function<void(std::optional<Listing>, std::optional<Failure>)>;
    using AddDone = std::function<void(std::optional<Failure>)>;

    virtual ~NetworkSpeakers() = default;

    // Main thread, never blocking. Connects to the server at `address`, reads its outputs and
    // leaves again. `done` runs once, later, on the main thread, unless `context` is gone.
    virtual void listOutputs(const Address &address, QObject *context, ListDone done) = 0;
    // Main thread, never blocking. Loads the tunnel on the local server. `done` runs once, later,
    // on the main thread, unless `context` is gone.
    virtual void addTunnel(const Tunnel &tunnel, QObject *context, AddDone done) = 0;
    // Main thread. Removes every tunnel of this local sink name from the local server, waiting
    // for it at most the bounded time of a server exchange. False when the server did not
    // confirm it.
    virtual bool removeTunnel(const QString &localSink) = 0;
    // The local server's sink names now; empty while it cannot be reached.
    virtual QStringList localSinks() const = 0;
    // The handler runs on the main thread, for as long as `context` lives, whenever the local
    // server's sinks changed or a connection to it was made anew.
    virtual void observe(QObject *context, std::function<void()> changed) = 0;
    // Servers announced on the local network. The handler runs on the main thread with the
    // whole list whenever it changes, for as long as `context` lives; where nobody announces
    // (no discovery service), never.
    virtual void discover(QObject *context, std::function<void(const QList<DiscoveredServer> &)> changed) = 0;
};

} // namespace network
