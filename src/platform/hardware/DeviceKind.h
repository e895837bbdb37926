#pragma once

#include "ports/AudioHardware.h"

#include <QString>

#include <map>

namespace pulse {

// What the server tells about one sink, in plain types so that listings of either server can
// be classified without a connection.
struct SinkFacts {
    QString name;
    QString driver;
    std::map<QString, QString> properties;
    // The sink's card, where it has one. PipeWire keeps the bus and form factor only there.
    std::map<QString, QString> cardProperties;
    QString activePort;
    int activePortType = 0;  // pa_device_port_type_t value; 0 (unknown) when the server does not say
    QString ownerModuleName; // empty when no module owns the sink
    bool network = false;    // PA_SINK_NETWORK
    // The owner's module arguments: PipeWire's tunnel names its server and remote sink only there.
    QString ownerModuleArguments;
};

// PA_DEVICE_PORT_TYPE_HDMI. libpulse has no DisplayPort type.
inline constexpr int portTypeHDMI = 10;

// The transport-type code of a sink, the way the desktop's mixers tell the device. What a
// sink plays to decides first (another machine, other sinks), then Bluetooth, then where the
// sound comes out (HDMI, DisplayPort), then the bus; null and filter sinks come last because
// PulseAudio marks null sinks shaped like devices "abstract" as well. A sink named
// ownAggregateUID is the system's own aggregate. The description is never read: it is free
// text that anyone can set.
hal::FourCharCode transportCode(const SinkFacts &sink, const QString &ownAggregateUID);

// The sink plays on another machine: a tunnel to another server, an RTP or ROC sender, or an
// AirPlay receiver.
bool isNetworkSink(const SinkFacts &sink);

// The name a sink is shown under. A sink that plays on another machine is named after the
// remote device and its host ("Fern Lautsprecher · wohnzimmer"), from what the tunnel learnt of
// the remote server, in place of the server's own "… on user@host" or "Tunnel to …"; where the
// remote device's description is unknown its sink name stands in. Every other sink, an AirPlay
// receiver among them (its description is the receiver's own), keeps its description.
QString shownName(const SinkFacts &sink, const QString &description);

// How far behind its own input a tunnel sink of PipeWire's pulse server plays, in ms, from the
// module it was loaded by (its latency_msec, or PipeWire's default); 0 for a sink of any other
// module. That server reports no latency for its tunnels.
double pipeWireTunnelLagMs(const QString &ownerModuleName, const QString &ownerModuleArguments);

// The host of a server address as the native protocol writes it ("tcp:wohnzimmer:4713",
// "tcp6:[fe80::1]:4713", "{machine-id}tcp:10.0.0.2", a list of such); empty for a local socket.
QString serverHost(const QString &address);

} // namespace pulse
