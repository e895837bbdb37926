#pragma once

#include "platform/hardware/ServerMirror.h"
#include "ports/AudioHardware.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace pulse {

// What the property reads see of the server: the mirror, and which sinks the kinds and the
// aggregate's member list need told apart.
struct AnswerContext {
    const ServerMirror &mirror;
    bool synced = false;
    const QString &aggregateUID;
    // The members of the aggregate this process built, each with its loopback module.
    const std::vector<std::pair<QString, std::uint32_t>> &aggregateMembers;
    std::function<hal::FourCharCode(const Endpoint &)> transport;
    // The name a device is shown under; its description when not given.
    std::function<QString(const Endpoint &)> name = {};
};

// The hardware layer's property calls answered from the mirror, without a round trip; one
// table of selectors behind all four. Writes are round trips and live with the backend.
namespace answers {

hal::OSStatus size(const AnswerContext &, hal::AudioObjectID object, const hal::PropertyAddress &address,
                   std::uint32_t *outSize);
hal::OSStatus read(const AnswerContext &, hal::AudioObjectID object, const hal::PropertyAddress &address,
                   std::uint32_t *ioSize, void *outData);
hal::OSStatus settable(const AnswerContext &, hal::AudioObjectID object, const hal::PropertyAddress &address,
                       bool *outSettable);

bool isVolume(const hal::PropertyAddress &address);
bool isMute(const hal::PropertyAddress &address);
// The volume as the desktop's mixers show it: raw / PA_VOLUME_NORM, above 100 % reads as 1.
float scalarVolume(std::uint32_t raw);
std::uint32_t rawVolume(float scalar);

} // namespace answers
} // namespace pulse
