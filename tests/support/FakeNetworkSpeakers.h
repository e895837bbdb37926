#pragma once

#include "ports/NetworkSpeakers.h"

#include <QMetaObject>

#include <functional>
#include <vector>

// The sound servers of network speakers as a test double: another machine's outputs and
// failures are scripted, the local server's tunnels are sink names in a list, every answer comes
// later on the main thread as the real one's does.
class FakeNetworkSpeakers final : public network::NetworkSpeakers {
public:
    network::Listing listing{
        {{QStringLiteral("stereo"), QStringLiteral("Fern Lautsprecher")}, {QStringLiteral("s"), QStringLiteral("S")}},
        QStringLiteral("stereo")};
    std::optional<network::Failure> listFailure;
    QStringList sinks;
    int listed = 0;
    int tunnelsAsked = 0;

    void listOutputs(const network::Address &, QObject *context, ListDone done) override
    {
        ++listed;
        QMetaObject::invokeMethod(
            context,
            [this, done] {
                if (listFailure)
                    done(std::nullopt, listFailure);
                else
                    done(listing, std::nullopt);
            },
            Qt::QueuedConnection);
    }
    void addTunnel(const network::Tunnel &tunnel, QObject *context, AddDone done) override
    {
        ++tunnelsAsked;
        QMetaObject::invokeMethod(
            context,
            [this, tunnel, done] {
                sinks << tunnel.localSink;
                notify();
                done(std::nullopt);
            },
            Qt::QueuedConnection);
    }
    bool removeTunnel(const QString &localSink) override
    {
        sinks.removeAll(localSink);
        notify();
        return true;
    }
    QStringList localSinks() const override { return sinks; }
    void observe(QObject *, std::function<void()> changed) override { m_changed.push_back(std::move(changed)); }
    void discover(QObject *, std::function<void(const QList<network::DiscoveredServer> &)> changed) override
    {
        if (!discovered.isEmpty())
            changed(discovered);
    }
    QList<network::DiscoveredServer> discovered;

private:
    void notify()
    {
        for (const auto &changed : m_changed)
            changed();
    }
    std::vector<std::function<void()>> m_changed;
};
