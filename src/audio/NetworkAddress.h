#pragma once

#include "ports/NetworkSpeakers.h"

#include <QString>

#include <optional>

// Host and port of another machine's sound server, as a user types them, checked before any of
// it reaches a server: a host name of RFC 1123 labels, an IPv4 address or an IPv6 address (in
// brackets when a port follows), and a port from 1 to 65535 (4713 when none is given).
namespace network {

inline constexpr int defaultPort = 4713;
// How every local sink name of a network speaker begins.
inline constexpr QLatin1StringView localSinkPrefix("orvalune_net.");

struct ParsedAddress {
    std::optional<Address> address;
    QString problem; // in words for the user, when there is no address
};

ParsedAddress parseAddress(const QString &text);
// The checks of parseAddress on an address given in parts.
bool isAcceptableHost(const QString &host);
bool isAcceptablePort(int port);
bool isAcceptable(const Address &address);

// "host", "host:port", "[v6]:port": the form parseAddress reads back; the port only when it is
// not the default one.
QString addressText(const Address &address);

// The local sink's name for a tunnel to `remoteSink` at `address`: a plain token that is the
// same for the same speaker in every run, so that zones and remembered delays keep finding it.
QString localSinkName(const Address &address, const QString &remoteSink);
// Whether a remote output's name can be handed on to the local server as it is.
bool isPlainName(const QString &name);

// What went wrong, in words for the user.
QString problemText(const Failure &failure, const Address &address);

} // namespace network
