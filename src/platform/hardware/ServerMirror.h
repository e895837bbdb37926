#pragma once

#include "ports/AudioHardware.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace pulse {

inline constexpr std::uint32_t noIndex = 0xFFFFFFFFu; // PA_INVALID_INDEX

// One sink or source as the server last reported it.
struct Endpoint {
    hal::AudioObjectID id = hal::kAudioObjectUnknown; // given by the mirror
    std::uint64_t revision = 0;                       // given by the mirror, see revisionOf
    bool isSink = true;
    std::uint32_t index = noIndex;
    QString name;
    QString description;
    QString driver;
    std::map<QString, QString> properties;
    QString activePort;
    int activePortType = 0; // pa_device_port_type_t; 0 when the server does not say
    QStringList ports;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    std::vector<std::uint32_t> volume; // raw, per channel
    bool mute = false;
    bool dynamicLatency = false;
    bool network = false;
    std::uint64_t latencyUs = 0;
    std::uint64_t configuredLatencyUs = 0;
    std::uint32_t ownerModule = noIndex;
    std::uint32_t card = noIndex;
    std::uint32_t monitorSource = noIndex; // sinks only
};

struct Module {
    QString name;
    QString arguments;
};

// The server's sinks, sources, modules and default sink, as its listings and events told
// them. Knows nothing of libpulse, so that event sequences of either server can be replayed
// into it.
//
// Object IDs follow the sink or source name, not the server's index: a server numbers its
// objects afresh after a restart (and PipeWire reuses indexes), so a device that comes back
// keeps its ID and a gone one's ID never names another.
//
// Look-ups by ID, by sink name and by owning module go through indexes kept with every change,
// so that a property read costs the same with 3 sinks as with 300.
class ServerMirror {
public:
    struct Changes {
        bool devices = false;
        bool defaultOutput = false;
        Changes &operator|=(const Changes &other)
        {
            devices |= other.devices;
            defaultOutput |= other.defaultOutput;
            return *this;
        }
    };

    Changes put(Endpoint endpoint);
    Changes remove(bool isSink, std::uint32_t index);
    void putModule(std::uint32_t index, Module module);
    void removeModule(std::uint32_t index);
    // A card's properties: PipeWire keeps a sink's bus and form factor only there.
    void putCard(std::uint32_t index, std::map<QString, QString> properties);
    void removeCard(std::uint32_t index);
    Changes setDefaultSink(const QString &reported);
    // The connection went away: what the server held is unknown now. IDs stay reserved.
    Changes clear();

    const Endpoint *endpoint(hal::AudioObjectID id) const;
    const Endpoint *sink(std::uint32_t index) const;
    const Endpoint *source(std::uint32_t index) const;
    const Endpoint *sinkByName(const QString &name) const;
    const Endpoint *sinkOwnedBy(std::uint32_t module) const;
    // Sinks, then sources, each in the server's order.
    std::vector<hal::AudioObjectID> deviceIDs() const;
    std::size_t deviceCount() const { return m_sinks.size() + m_sources.size(); }
    const QString &defaultSink() const { return m_defaultSink; }
    const std::map<std::uint32_t, Module> &modules() const { return m_modules; }
    const std::map<QString, QString> *cardProperties(std::uint32_t index) const;
    // The loopback modules that read the named source.
    std::vector<std::uint32_t> loopbacksFrom(const QString &sourceName) const;

    // Differs whenever the server has reported the endpoint's names, driver, properties, port,
    // card or owner otherwise, or its card's properties or its owning module otherwise, so
    // that what is worked out from them can be kept until then. A report of a new volume or
    // latency keeps it.
    struct Revision {
        std::uint64_t own = 0;
        std::uint64_t card = 0;  // 0 without a known card
        std::uint64_t owner = 0; // 0 without a known owning module
        friend bool operator==(const Revision &, const Revision &) = default;
    };
    Revision revisionOf(const Endpoint &e) const;

private:
    std::map<std::uint32_t, Endpoint> &mapOf(bool isSink) { return isSink ? m_sinks : m_sources; }
    void index(const Endpoint &e);
    void unindex(const Endpoint &e);

    struct Place {
        bool isSink = true;
        std::uint32_t index = noIndex;
    };

    std::map<std::uint32_t, Endpoint> m_sinks;
    std::map<std::uint32_t, Endpoint> m_sources;
    std::map<std::uint32_t, Module> m_modules;
    std::map<std::uint32_t, std::map<QString, QString>> m_cards;
    QString m_defaultSink;
    std::map<std::pair<bool, QString>, hal::AudioObjectID> m_idsByName;
    // Where each present endpoint's ID lives.
    std::unordered_map<hal::AudioObjectID, Place> m_places;
    // The indexes of the sinks of each name, and of each owning module; lowest first, which is
    // the server's order that a walk of the sinks would have found first.
    std::unordered_map<QString, std::set<std::uint32_t>> m_sinksByName;
    std::unordered_map<std::uint32_t, std::set<std::uint32_t>> m_sinksByOwner;
    hal::AudioObjectID m_nextID = 2; // 0 is no object, 1 the system
    std::unordered_map<std::uint32_t, std::uint64_t> m_moduleRevisions;
    std::unordered_map<std::uint32_t, std::uint64_t> m_cardRevisions;
    std::uint64_t m_nextRevision = 1;
};

} // namespace pulse
