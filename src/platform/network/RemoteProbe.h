#pragma once

#include "ports/NetworkSpeakers.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace network {

struct ProbeResult {
    std::optional<Listing> listing;
    std::optional<Failure> failure;
};

// The server address libpulse reads for `address`: "tcp:host:port", "tcp6:[v6]:port".
QString serverString(const Address &address);

// Blocks the calling thread, never the main one: connects to the sound server at `address` as
// a client of its own, reads its outputs and its default output, and leaves. Gives up with a
// timeout after `limit`, and at once when `cancel` is set.
ProbeResult probeServer(const Address &address, std::chrono::milliseconds limit, const std::atomic<bool> &cancel);

} // namespace network
