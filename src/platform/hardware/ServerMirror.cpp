/*
 * Keeps an in-memory copy of what an audio server reports and tells the caller which reports
 * change the device list or the default output. Each report replaces the entry under its server
 * index, and the side indexes by ID, sink name and owning module are rewritten in the same call,
 * so look-ups between calls find them in step. A single growing counter stamps endpoints, modules
 * and cards whenever their descriptive content differs. Nothing here locks, so callers must keep
 * reads and changes apart.
 */
#include "platform/hardware/ServerMirror.h"

namespace pulse {

namespace {

// An emptied set is dropped along with its key: sinkByName and sinkOwnedBy dereference the first
// element of any set they find.
template <typename Key>
void forget(std::unordered_map<Key, std::set<std::uint32_t>> &index, const Key &key, std::uint32_t value)
{
    auto it = index.find(key);
    if (it == index.end())
        return;
    it->second.erase(value);
    if (it->second.empty())
        index.erase(it);
}

// The same in all that tells what the endpoint is and what it is called; a server reports its
// volume and latency again and again.
bool describedAlike(const Endpoint &a, const Endpoint &b)
{
    // A field that cached values come to depend on must be compared here, or put keeps the old
    // revision and the cache stays stale.
    return a.name == b.name && a.description == b.description && a.driver == b.driver && a.network == b.network
        && a.activePort == b.activePort && a.activePortType == b.activePortType && a.card == b.card
        && a.ownerModule == b.ownerModule && a.properties == b.properties;
}

} // namespace

void ServerMirror::index(const Endpoint &e)
{
    m_places[e.id] = {e.isSink, e.index};
    if (!e.isSink)
        return;
    m_sinksByName[e.name].insert(e.index);
    m_sinksByOwner[e.ownerModule].insert(e.index);
}

// Needs the entry as stored, since its old name and owner are the keys to take out.
void ServerMirror::unindex(const Endpoint &e)
{
    m_places.erase(e.id);
    if (!e.isSink)
        return;
    forget(m_sinksByName, e.name, e.index);
    forget(m_sinksByOwner, e.ownerModule, e.index);
}

ServerMirror::Changes ServerMirror::put(Endpoint e)
{
    auto &map = mapOf(e.isSink);
    auto it = map.find(e.index);
    // The same index under another name counts as a new device: sink 5 going from "a" to "b" gets
    // another ID and reports a device change, while a new volume for "a" reports nothing.
    const bool known = it != map.end() && it->second.name == e.name;
    if (it != map.end())
        unindex(it->second);
    if (known) {
        e.id = it->second.id;
        e.revision = describedAlike(it->second, e) ? it->second.revision : m_nextRevision++;
    } else {
        if (it != map.end())
            map.erase(it); // the index now names another object
        // A reference, so a newly given ID is remembered for the name. If "a" at index 5 holds ID
        // 2 and a second "a" appears at 7, that one gets a fresh ID, which the name then maps to.
        hal::AudioObjectID &id = m_idsByName[{e.isSink, e.name}];
        // Two endpoints of one name at once (a server that allows it) must not share an ID.
        if (id == hal::kAudioObjectUnknown || endpoint(id))
            id = m_nextID++;
        e.id = id;
        e.revision = m_nextRevision++;
    }
    // The default's name can be reported before its sink; the sink's arrival is then what makes
    // the default usable.
    const bool defaultChanged = e.isSink && !known && e.name == m_defaultSink;
    Endpoint &stored = map[e.index];
    stored = std::move(e);
    index(stored);
    return {!known, defaultChanged};
}

ServerMirror::Changes ServerMirror::remove(bool isSink, std::uint32_t index)
{
    auto &map = mapOf(isSink);
    auto it = map.find(index);
    if (it == map.end())
        return {};
    const bool wasDefault = isSink && it->second.name == m_defaultSink;
    unindex(it->second);
    map.erase(it);
    return {true, wasDefault};
}

void ServerMirror::putModule(std::uint32_t index, Module module)
{
    Module &stored = m_modules[index];
    // The count tells a new entry from a stored one: a first module with empty fields would
    // otherwise equal the blank just created and never get a revision.
    const bool alike =
        m_moduleRevisions.count(index) && stored.name == module.name && stored.arguments == module.arguments;
    stored = std::move(module);
    if (!alike)
        m_moduleRevisions[index] = m_nextRevision++;
}

void ServerMirror::removeModule(std::uint32_t index)
{
    m_modules.erase(index);
    m_moduleRevisions.erase(index);
}

void ServerMirror::putCard(std::uint32_t index, std::map<QString, QString> properties)
{
    std::map<QString, QString> &stored = m_cards[index];
    const bool alike = m_cardRevisions.count(index) && stored == properties;
    stored = std::move(properties);
    if (!alike)
        m_cardRevisions[index] = m_nextRevision++;
}

void ServerMirror::removeCard(std::uint32_t index)
{
    m_cards.erase(index);
    m_cardRevisions.erase(index);
}

const std::map<QString, QString> *ServerMirror::cardProperties(std::uint32_t index) const
{
    auto it = m_cards.find(index);
    return it == m_cards.end() ? nullptr : &it->second;
}

ServerMirror::Changes ServerMirror::setDefaultSink(const QString &reported)
{
    // PipeWire names the placeholder while it has no default sink.
    const QString name = reported == QLatin1String("@DEFAULT_SINK@") ? QString() : reported;
    if (name == m_defaultSink)
        return {};
    m_defaultSink = name;
    return {false, true};
}

// The ID and revision counters run on, so a revision cached before the loss cannot match a later
// one.
ServerMirror::Changes ServerMirror::clear()
{
    const bool hadDevices = deviceCount() > 0;
    const bool hadDefault = !m_defaultSink.isEmpty();
    m_sinks.clear();
    m_sources.clear();
    m_places.clear();
    m_sinksByName.clear();
    m_sinksByOwner.clear();
    m_modules.clear();
    m_cards.clear();
    m_moduleRevisions.clear();
    m_cardRevisions.clear();
    m_defaultSink.clear();
    return {hadDevices, hadDefault};
}

const Endpoint *ServerMirror::endpoint(hal::AudioObjectID id) const
{
    auto place = m_places.find(id);
    if (place == m_places.end())
        return nullptr;
    return place->second.isSink ? sink(place->second.index) : source(place->second.index);
}

const Endpoint *ServerMirror::sink(std::uint32_t index) const
{
    auto it = m_sinks.find(index);
    return it == m_sinks.end() ? nullptr : &it->second;
}

const Endpoint *ServerMirror::source(std::uint32_t index) const
{
    auto it = m_sources.find(index);
    return it == m_sources.end() ? nullptr : &it->second;
}

const Endpoint *ServerMirror::sinkByName(const QString &name) const
{
    auto it = m_sinksByName.find(name);
    return it == m_sinksByName.end() ? nullptr : sink(*it->second.begin());
}

// Sinks without an owner are filed under noIndex, so asking for noIndex finds the lowest of them.
const Endpoint *ServerMirror::sinkOwnedBy(std::uint32_t module) const
{
    auto it = m_sinksByOwner.find(module);
    return it == m_sinksByOwner.end() ? nullptr : sink(*it->second.begin());
}

std::vector<hal::AudioObjectID> ServerMirror::deviceIDs() const
{
    std::vector<hal::AudioObjectID> ids;
    ids.reserve(deviceCount());
    for (const auto *map : {&m_sinks, &m_sources})
        for (const auto &[index, e] : *map)
            ids.push_back(e.id);
    return ids;
}

// Compares whole space-separated words, so "source=a" does not match a loopback reading
// "a.monitor".
std::vector<std::uint32_t> ServerMirror::loopbacksFrom(const QString &sourceName) const
{
    // Both servers list arguments as they were given; ours name the source bare.
    const QString argument = QStringLiteral("source=") + sourceName;
    std::vector<std::uint32_t> out;
    for (const auto &[index, m] : m_modules)
        if (m.name == QLatin1String("module-loopback")
            && m.arguments.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(argument))
            out.push_back(index);
    return out;
}

ServerMirror::Revision ServerMirror::revisionOf(const Endpoint &e) const
{
    const auto revision = [](const std::unordered_map<std::uint32_t, std::uint64_t> &revisions, std::uint32_t index) {
        const auto it = revisions.find(index);
        return it == revisions.end() ? std::uint64_t(0) : it->second;
    };
    // Counting starts at 1, which leaves 0 for unknown. With {4, 2, 0}, a changed card property
    // alters only the middle number, and that is enough to make the whole unequal.
    return {e.revision, revision(m_cardRevisions, e.card), revision(m_moduleRevisions, e.ownerModule)};
}

} // namespace pulse
