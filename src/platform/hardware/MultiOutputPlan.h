#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// What the sound server is asked to load for a multi-output device: a null sink that every
// application can play to, and one loopback per member from the null sink's monitor to the
// member, each holding the member back so that all of them sound together. A pure function
// of what the server reports about the members, so that every rule is testable on its own.
namespace pulse {

struct PlanMember {
    QString sink;            // the member's sink name
    std::uint32_t index = 0; // the sink's index on the server now
    double extraFrames = 0;  // how late it really sounds, in frames of the members' common rate
    std::uint32_t rate = 0;  // the rate the sink runs at now
    std::uint8_t channels = 0;
    bool dynamicLatency = true; // the sink's latency follows its clients
    std::uint64_t latencyUs = 0;
    std::uint64_t configuredLatencyUs = 0;
    // How late it plays beyond what its loopback can see and take into its target: the others
    // are held back by it as by a delay.
    double unseenLatencyMs = 0;
};

struct PlanInput {
    QString uid;         // the null sink's name
    QString description; // the name the desktop shows
    QString masterSink;  // whose rate the multi-output runs at; the first member when empty or unknown
    QString restoreSink; // the default output to put back should the owner die; may be empty
    std::vector<PlanMember> members;
    // PulseAudio's loopback starts with at least one requested latency of its sink in its queue,
    // whatever its target: a member with a fixed latency then plays late by what that exceeds
    // the target's room, and its loopback takes many seconds to catch up at the rate it may
    // change by.
    bool queueStartsWithSinkLatency = false;
};

struct Plan {
    struct Loopback {
        QString sink;
        int latencyMs = 0;
        QString arguments;
    };
    std::uint32_t rate = 0;
    int channels = 0;
    QString nullSinkArguments;
    std::vector<Loopback> loopbacks;
};

// Delay of the queue in each member's loopback before the member-specific hold-back: well
// above the servers' minimum, so every member's target is reachable.
inline constexpr double baseLatencyMs = 30;
// Delays come from a few hundred milliseconds at most; a wild value must not become a queue
// of minutes.
inline constexpr double longestExtraMs = 5000;
// The property of the null sink that names the output to restore.
inline constexpr char restoreSinkProperty[] = "orvalune.restore_sink";

// None when the uid is not a plain sink name, there are no members, or one is the uid itself.
std::optional<Plan> planMultiOutput(const PlanInput &input);

// How a loopback's sink= argument names a member: by name where both servers read the name
// as that sink's and nothing else, otherwise by the sink's index, which both look up too.
QString sinkArgument(const PlanMember &member);
// Sink names we create or remove ourselves are plain tokens.
bool isPlainSinkName(const QString &name);
// Text safe inside sink_properties='device.description="…"' on every pulse server.
QString quotableDescription(const QString &text);

} // namespace pulse
