#pragma once

#include "ports/NetworkSpeakers.h"
#include "ports/Preferences.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

// One speaker on another machine that the user added.
struct NetworkSpeaker {
    network::Address address;
    QString remoteSink;
    QString description; // the remote output's own name when it was added
    QString localSink;   // the tunnel's sink name on the local server, derived from the two above
};

// The network speakers the user added, kept in the preferences under `key` as JSON
// ({"speakers": [{"host": …, "port": …, "sink": …, "description": …}, …]}; what it does not
// know, beside the list or inside an entry, goes back as it was read; an unreadable value is
// set aside under `unreadableKey` at the next change, as the zone list does). Each one is a
// tunnel on the local server for as long as the application runs: made at start, made again
// when the local server restarts or the tunnel went away (its remote gone, then back), and
// removed from the local server at shutDown(). Main thread only.
class NetworkSpeakerList : public QObject {
    Q_OBJECT
public:
    static inline const QString key = QStringLiteral("orvalune.network.v1");
    static inline const QString unreadableKey = QStringLiteral("orvalune.network.v1.unreadable");
    // How often a speaker whose tunnel is missing is tried again.
    static constexpr std::chrono::milliseconds retryInterval{5000};

    using Done = std::function<void(std::optional<NetworkSpeaker> added, const QString &problem)>;

    // The port and the preferences must outlive the list.
    NetworkSpeakerList(network::NetworkSpeakers &port, Preferences &preferences, QObject *parent = nullptr);

    const QList<NetworkSpeaker> &speakers() const { return m_speakers; }
    // The added speaker whose tunnel has this local sink name.
    std::optional<NetworkSpeaker> byLocalSink(const QString &localSink) const;
    // Whether its tunnel is on the local server now.
    bool isPresent(const NetworkSpeaker &speaker) const;
    network::NetworkSpeakers &port() const { return m_port; }

    // Reads the remote server, then loads the tunnel and keeps the speaker. An empty
    // `remoteSink` takes the remote's default output. `done` runs once, later, on the main thread,
    // with the speaker or with what went wrong in words for the user. Adding one that is kept
    // already makes sure its tunnel is there.
    void add(const network::Address &address, const QString &remoteSink, const Done &done);
    // Forgets the speaker and removes its tunnel from the local server. False when no added
    // speaker has this local sink name.
    bool remove(const QString &localSink);
    // The speakers at this address; with a sink name, only that one (empty: all of them).
    QList<NetworkSpeaker> find(const network::Address &address, const QString &remoteSink = {}) const;

    // The application ends: every tunnel goes from the local server, none is made again.
    void shutDown();

    // The application's list, for the views; none where no network speakers are offered.
    static NetworkSpeakerList *application() { return applicationSlot(); }
    static void setApplication(NetworkSpeakerList *list) { applicationSlot() = list; }

signals:
    void speakersChanged();
    // A tunnel came or went on the local server.
    void presenceChanged();

private:
    static NetworkSpeakerList *&applicationSlot()
    {
        static NetworkSpeakerList *list = nullptr;
        return list;
    }
    void load();
    bool persist();
    void ensureTunnels();
    void recreate(const NetworkSpeaker &speaker);
    QJsonArray entries() const;

    network::NetworkSpeakers &m_port;
    Preferences &m_preferences;
    QList<NetworkSpeaker> m_speakers;
    // The stored entries as read, by local sink name, for the fields this version does not know.
    QHash<QString, QJsonObject> m_stored;
    QJsonObject m_storedRoot;
    QJsonArray m_rejected;
    std::optional<QByteArray> m_unreadableData;
    std::optional<QString> m_unreadableText;
    QSet<QString> m_pending; // local sinks being made now
    QStringList m_present;
    QTimer m_retry;
    bool m_ended = false;
};
