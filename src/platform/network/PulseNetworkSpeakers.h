#pragma once

#include "ports/NetworkSpeakers.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

struct pa_context;
namespace pulse {
class Locked;
}

// Network speakers on the sound server: remote servers are read by short-lived clients of
// their own on worker threads, so that a remote that does not answer holds up nobody; tunnels
// are loaded as module-tunnel-sink on the local server (PulseAudio or PipeWire's pulse server)
// through a connection of this object's own, which also watches the local sinks.
class PulseNetworkSpeakers final : public QObject, public network::NetworkSpeakers {
    Q_OBJECT
public:
    // An empty address means the desktop's server (PULSE_SERVER or the default socket).
    explicit PulseNetworkSpeakers(QString localServer = {}, QObject *parent = nullptr);
    ~PulseNetworkSpeakers() override;
    PulseNetworkSpeakers(const PulseNetworkSpeakers &) = delete;
    PulseNetworkSpeakers &operator=(const PulseNetworkSpeakers &) = delete;

    // How long a remote server may take to connect and list its outputs.
    void setRemoteTimeout(std::chrono::milliseconds limit) { m_remoteTimeout = limit; }

    void listOutputs(const network::Address &address, QObject *context, ListDone done) override;
    void addTunnel(const network::Tunnel &tunnel, QObject *context, AddDone done) override;
    bool removeTunnel(const QString &localSink) override;
    QStringList localSinks() const override { return m_sinks; }
    void observe(QObject *context, std::function<void()> changed) override;
    void discover(QObject *context, std::function<void(const QList<network::DiscoveredServer> &)> changed) override;

    // The buffer both servers' tunnels are asked for: enough for a home network's jitter, and
    // known, since PipeWire's tunnel reports none.
    static constexpr int tunnelLatencyMs = 100;
    // The longest graph cycle PipeWire may run while the tunnel plays. Its tunnel starts each
    // time it is switched on from wherever the current cycle stands, so its lag varies by up to
    // a cycle: PipeWire's default of 1024 frames is 21 ms. PulseAudio keeps the key as a plain
    // property of the sink.
    static constexpr int tunnelCycleFrames = 256;

    // The module arguments of a tunnel; none when a part of it is not safe to hand on.
    static std::optional<QString> tunnelArguments(const network::Tunnel &tunnel);

private:
    class State;
    void listSinks(const pulse::Locked &, pa_context *c);
    void sinksListed(QStringList sinks);
    void loaded(int ticket, bool ok, const QString &why, std::uint32_t module = 0xFFFFFFFFu /* none */);
    void probed(int ticket);

    std::unique_ptr<State> d;
    QStringList m_sinks;
    std::chrono::milliseconds m_remoteTimeout{5000};
};
