#pragma once

#include "ports/NetworkSpeakers.h"

#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>

// Sound servers announced on the local network, as the Avahi daemon on the system bus finds
// them (service type _pulse-server._tcp). Without a system bus or an Avahi daemon the list
// stays empty and nothing is said.
class AvahiBrowser : public QObject {
    Q_OBJECT
public:
    explicit AvahiBrowser(QObject *parent = nullptr);
    ~AvahiBrowser() override;
    AvahiBrowser(const AvahiBrowser &) = delete;
    AvahiBrowser &operator=(const AvahiBrowser &) = delete;

    // Begins browsing; a second call changes nothing.
    void start();
    const QList<network::DiscoveredServer> &servers() const { return m_servers; }

signals:
    void serversChanged();

private slots:
    void itemNew(int interface, int protocol, const QString &name, const QString &type, const QString &domain,
                 uint flags);
    void itemRemove(int interface, int protocol, const QString &name, const QString &type, const QString &domain,
                    uint flags);

private:
    struct Found {
        int interface = 0;
        int protocol = 0;
        QString name;
        QString domain;
        network::DiscoveredServer server;
    };
    void browserCreated(const QDBusObjectPath &path);
    void listChanged();

    bool m_started = false;
    QString m_browserPath;
    QList<Found> m_found;
    QList<network::DiscoveredServer> m_servers;
};
