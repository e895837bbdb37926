/*
 * Keeps the user's network speakers in the preferences and a tunnel for each on the local server.
 * The constructor loads the stored entries, then watches the port; each notice or retry tick leads
 * to ensureTunnels, which compares the list with the sinks present and has recreate bring back
 * what is missing. add and remove change the list, save it and announce the change. The local sink
 * name ties the list, the stored entries, the pending set and the present sinks together. Replies
 * from the port arrive later, so the callbacks look at the state again before they act, and
 * shutDown sets a flag that stops new tunnels.
 */
#include "audio/NetworkSpeakerList.h"

#include "audio/NetworkAddress.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QPointer>

namespace {

Q_LOGGING_CATEGORY(lcNetwork, "orvalune.network", QtInfoMsg)

} // namespace

NetworkSpeakerList::NetworkSpeakerList(network::NetworkSpeakers &port, Preferences &preferences, QObject *parent)
    : QObject(parent),
      m_port(port),
      m_preferences(preferences)
{
    // Comes before the first ensureTunnels, which walks the loaded speakers.
    load();
    m_retry.setInterval(retryInterval);
    connect(&m_retry, &QTimer::timeout, this, &NetworkSpeakerList::ensureTunnels);
    m_port.observe(this, [this] {
        const QStringList now = m_port.localSinks();
        const bool changed = now != m_present;
        // Has to be stored before ensureTunnels, which reads it to find what is missing. That call
        // runs on each notice, even an unchanged one, while the signal is sent only when the list
        // of sinks differs.
        m_present = now;
        ensureTunnels();
        if (changed)
            emit presenceChanged();
    });
    m_present = m_port.localSinks();
    ensureTunnels();
}

void NetworkSpeakerList::load()
{
    const auto stored = m_preferences.data(key);
    if (!stored) {
        // A value that cannot be had as data may still be there as a string; it is remembered so
        // that persist can set it aside. When this is empty too, the list simply starts empty.
        m_unreadableText = m_preferences.string(key);
        if (m_unreadableText)
            qCWarning(lcNetwork, "the stored network speakers cannot be read; they are set aside at the next change");
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*stored, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || !document.object().value(QLatin1String("speakers")).isArray()) {
        qCWarning(lcNetwork, "the stored network speakers cannot be read; they are set aside at the next change");
        m_unreadableData = stored;
        return;
    }
    // The whole root is kept, so that persist can write back fields beside the list.
    m_storedRoot = document.object();
    const QJsonArray list = m_storedRoot.value(QLatin1String("speakers")).toArray();
    for (const auto &value : list) {
        const QJsonObject entry = value.toObject();
        // A missing host becomes an empty string, which fails the check below; a missing port, or
        // one that is no whole number, becomes 4713.
        const network::Address address{entry.value(QLatin1String("host")).toString(),
                                       entry.value(QLatin1String("port")).toInt(network::defaultPort)};
        const QString sink = entry.value(QLatin1String("sink")).toString();
        // An entry edited by hand is held to the same checks as one typed in the window.
        if (!network::isAcceptable(address) || !network::isPlainName(sink)) {
            qCWarning(lcNetwork, "a stored network speaker is not usable and is left out");
            m_rejected.append(value);
            continue;
        }
        // The local sink name is worked out afresh and not read from the entry, so it always
        // agrees with address and sink.
        NetworkSpeaker speaker{address, sink, entry.value(QLatin1String("description")).toString(),
                               network::localSinkName(address, sink)};
        // Entries for "Pi" and "pi" with the same port and sink get the same name and would share
        // a tunnel. The first one counts, and the later one is not carried into the next save.
        if (m_stored.contains(speaker.localSink))
            continue;
        m_stored.insert(speaker.localSink, entry);
        m_speakers.append(speaker);
    }
}

QJsonArray NetworkSpeakerList::entries() const
{
    QJsonArray list;
    for (const NetworkSpeaker &speaker : m_speakers) {
        // Starts from the entry as it was read, so unknown fields survive, and then overwrites the
        // four known ones. A speaker added in this run has no stored entry and starts from an
        // empty object.
        QJsonObject entry = m_stored.value(speaker.localSink);
        entry.insert(QLatin1String("host"), speaker.address.host);
        entry.insert(QLatin1String("port"), speaker.address.port);
        entry.insert(QLatin1String("sink"), speaker.remoteSink);
        entry.insert(QLatin1String("description"), speaker.description);
        list.append(entry);
    }
    // Entries this version cannot use stay for the user, or a later version, to mend.
    for (const auto &entry : m_rejected)
        list.append(entry);
    return list;
}

bool NetworkSpeakerList::persist()
{
    // The unreadable value must be copied to its own key before the new list takes its place
    // below. load sets at most one of the two forms.
    if (m_unreadableData || m_unreadableText) {
        const bool kept = m_unreadableData ? m_preferences.setData(unreadableKey, *m_unreadableData)
                                           : m_preferences.setString(unreadableKey, *m_unreadableText);
        if (!kept) {
            // Replacing it now could lose it for good: the list stays in memory for this run.
            qCWarning(lcNetwork, "the unreadable network speakers could not be set aside; nothing is saved");
            return false;
        }
        // Cleared only once the copy is kept: a failed attempt is repeated at the next save, and a
        // successful one is not repeated.
        m_unreadableData.reset();
        m_unreadableText.reset();
    }
    QJsonObject root = m_storedRoot;
    root.insert(QLatin1String("speakers"), entries());
    const bool saved = m_preferences.setData(key, QJsonDocument(root).toJson(QJsonDocument::Compact));
    if (!saved)
        qCWarning(lcNetwork, "the network speakers could not be saved");
    return saved;
}

std::optional<NetworkSpeaker> NetworkSpeakerList::byLocalSink(const QString &localSink) const
{
    for (const NetworkSpeaker &speaker : m_speakers)
        if (speaker.localSink == localSink)
            return speaker;
    return std::nullopt;
}

bool NetworkSpeakerList::isPresent(const NetworkSpeaker &speaker) const
{
    return m_present.contains(speaker.localSink);
}

QList<NetworkSpeaker> NetworkSpeakerList::find(const network::Address &address, const QString &remoteSink) const
{
    QList<NetworkSpeaker> found;
    // The host is compared without regard to case, as localSinkName lowers it, while the remote
    // sink's name must match exactly.
    for (const NetworkSpeaker &speaker : m_speakers)
        if (speaker.address.host.compare(address.host, Qt::CaseInsensitive) == 0 && speaker.address.port == address.port
            && (remoteSink.isEmpty() || speaker.remoteSink == remoteSink))
            found.append(speaker);
    return found;
}

void NetworkSpeakerList::add(const network::Address &address, const QString &remoteSink, const Done &done)
{
    if (m_ended || !network::isAcceptable(address)) {
        // Queued, so that done does not run before add has returned, just as with an answer from
        // the server. With this object as the context, the call is dropped if the list is
        // destroyed first.
        QMetaObject::invokeMethod(
            this, [done] { done(std::nullopt, QStringLiteral("Diese Adresse wird nicht angenommen.")); },
            Qt::QueuedConnection);
        return;
    }
    if (!remoteSink.isEmpty() && !network::isPlainName(remoteSink)) {
        QMetaObject::invokeMethod(
            this,
            [done, address, remoteSink] {
                done(std::nullopt, network::problemText({network::Problem::unsafeName, remoteSink}, address));
            },
            Qt::QueuedConnection);
        return;
    }
    m_port.listOutputs(
        address, this,
        [this, address, remoteSink, done](const std::optional<network::Listing> &listing,
                                          const std::optional<network::Failure> &failure) {
            if (!listing) {
                done(std::nullopt, network::problemText(failure.value_or(network::Failure{}), address));
                return;
            }
            QString sink = remoteSink;
            // Without a requested name the remote's default output is taken, else the first one
            // listed. When nothing is listed the name stays empty and the search below ends in
            // noSuchOutput.
            if (sink.isEmpty())
                sink = !listing->defaultOutput.isEmpty() ? listing->defaultOutput
                    : listing->outputs.isEmpty()         ? QString()
                                                         : listing->outputs.front().name;
            const auto output = std::find_if(listing->outputs.begin(), listing->outputs.end(),
                                             [&](const network::RemoteOutput &o) { return o.name == sink; });
            if (output == listing->outputs.end()) {
                done(std::nullopt, network::problemText({network::Problem::noSuchOutput, sink}, address));
                return;
            }
            // A requested name was checked before the server was asked; this catches one that was
            // picked from the server's own listing.
            if (!network::isPlainName(sink)) {
                done(std::nullopt, network::problemText({network::Problem::unsafeName, sink}, address));
                return;
            }
            const NetworkSpeaker speaker{address, sink, output->description.left(200),
                                         network::localSinkName(address, sink)};
            // Looks the speaker up at the moment it is kept, because another add for the same one
            // may have finished in the meantime. It is then not listed twice, but done still
            // reports it as added.
            const auto keep = [this, speaker, done] {
                if (!byLocalSink(speaker.localSink)) {
                    m_speakers.append(speaker);
                    persist();
                    emit speakersChanged();
                }
                done(speaker, {});
            };
            // The tunnel is already there, for instance for a speaker added before, so nothing
            // needs to be loaded.
            if (m_present.contains(speaker.localSink)) {
                keep();
                return;
            }
            // While the name is pending, ensureTunnels does not start a second tunnel for it, and
            // shutDown knows that it has to go as well.
            m_pending.insert(speaker.localSink);
            m_port.addTunnel({address, sink, speaker.localSink, speaker.description}, this,
                             [this, speaker, address, keep, done](const std::optional<network::Failure> &failed) {
                                 m_pending.remove(speaker.localSink);
                                 // shutDown may have run while the tunnel was being made. Its own
                                 // removal can have come too early for this one, so it is taken
                                 // down again here and the speaker is not kept.
                                 if (!failed && m_ended) {
                                     m_port.removeTunnel(speaker.localSink);
                                     done(std::nullopt, QStringLiteral("Orvalune wird gerade beendet."));
                                     return;
                                 }
                                 if (failed) {
                                     done(std::nullopt, network::problemText(*failed, address));
                                     return;
                                 }
                                 keep();
                             });
        });
}

bool NetworkSpeakerList::remove(const QString &localSink)
{
    const auto at = std::find_if(m_speakers.begin(), m_speakers.end(),
                                 [&](const NetworkSpeaker &s) { return s.localSink == localSink; });
    if (at == m_speakers.end())
        return false;
    // The speaker leaves the list before its tunnel goes. Otherwise the notice that the sink has
    // vanished would make ensureTunnels build it again.
    m_speakers.erase(at);
    m_stored.remove(localSink);
    persist();
    m_port.removeTunnel(localSink);
    emit speakersChanged();
    return true;
}

void NetworkSpeakerList::ensureTunnels()
{
    if (m_ended)
        return;
    bool missing = false;
    for (const NetworkSpeaker &speaker : std::as_const(m_speakers)) {
        if (m_present.contains(speaker.localSink))
            continue;
        // A speaker still being made counts as missing too, so the timer runs on until its sink
        // really shows up among the present ones.
        missing = true;
        if (!m_pending.contains(speaker.localSink))
            recreate(speaker);
    }
    // An active timer is left alone, since starting it again would push the next try back by the
    // full interval with each notice.
    if (missing && !m_retry.isActive())
        m_retry.start();
    else if (!missing)
        m_retry.stop();
}

void NetworkSpeakerList::recreate(const NetworkSpeaker &speaker)
{
    // The remote is asked first: a tunnel to a server that is not there would only come and go.
    m_pending.insert(speaker.localSink);
    m_port.listOutputs(
        speaker.address, this,
        [this, speaker](const std::optional<network::Listing> &listing, const std::optional<network::Failure> &) {
            const bool offered = listing
                && std::any_of(listing->outputs.begin(), listing->outputs.end(),
                               [&](const network::RemoteOutput &o) { return o.name == speaker.remoteSink; });
            // Between question and answer the application may have ended, the speaker may have
            // been removed or its sink may have appeared. The pending mark must go on this path
            // too, or the speaker would never be tried again.
            if (!offered || m_ended || !byLocalSink(speaker.localSink) || m_present.contains(speaker.localSink)) {
                m_pending.remove(speaker.localSink);
                return;
            }
            m_port.addTunnel({speaker.address, speaker.remoteSink, speaker.localSink, speaker.description}, this,
                             [this, speaker](const std::optional<network::Failure> &failed) {
                                 m_pending.remove(speaker.localSink);
                                 // Removed, or the end came, while it was made.
                                 if (!failed && (m_ended || !byLocalSink(speaker.localSink)))
                                     m_port.removeTunnel(speaker.localSink);
                                 // Nothing is started again from here: the sink is still missing,
                                 // so the running timer leads to the next try.
                                 if (failed)
                                     qCInfo(lcNetwork, "network speaker %s not made again: %s",
                                            qUtf8Printable(speaker.localSink), qUtf8Printable(failed->detail));
                             });
        });
}

void NetworkSpeakerList::shutDown()
{
    // The flag is set before any tunnel is removed, so that notices about vanishing sinks do not
    // bring them back. A second call does nothing.
    if (std::exchange(m_ended, true))
        return;
    m_retry.stop();
    // Also what is still on its way, and what an earlier run that ended without this left.
    QSet<QString> tunnels(m_pending.begin(), m_pending.end());
    // A set, because one name can be pending, listed and present at the same time and should be
    // removed once.
    for (const NetworkSpeaker &speaker : std::as_const(m_speakers))
        tunnels.insert(speaker.localSink);
    for (const QString &sink : std::as_const(m_present))
        if (sink.startsWith(network::localSinkPrefix))
            tunnels.insert(sink);
    for (const QString &sink : std::as_const(tunnels))
        m_port.removeTunnel(sink);
}
