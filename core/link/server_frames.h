// How the server link judges one frame from the server, apart from the reading: the length
// against the current limit, then the payload (form, id, compression, body size). Kept pure so
// that the fuzzer drives the same rules as the link.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "link/packet.h"
#include "base/log.h"

namespace ServerLink {

// Until the server accepts the join (Welcome or QueuePosition) frames are small.
inline constexpr std::uint32_t kHandshakeFrameLimit = 4096;

struct FrameVerdict {
    enum Kind { Deliver, Drop, End } kind = Deliver;
    Log::Category category = Log::Category::Debug;
    std::string log_line;  // empty for Deliver
    std::string detail;    // the state's detail when the session ends
};

FrameVerdict CheckFrameLength(std::uint32_t length, bool handshake_limit);
// Fills `packet` (flags 0, body decompressed) on Deliver.
FrameVerdict CheckFramePayload(std::span<const std::uint8_t> payload, bool handshake_limit, Packet& packet);
// The same for a payload read in two parts: its three header bytes, and its body, which the
// reader has put in `packet.body` already (so that no copy of it is made).
FrameVerdict CheckFrameParts(std::span<const std::uint8_t, 3> header, bool handshake_limit, Packet& packet);
// A Welcome or a QueuePosition lifts the handshake limit, before the packet is handed on.
bool LiftsHandshakeLimit(const Packet& packet);

}  // namespace ServerLink
