// The frame: u32 little-endian length L (3 + body), category, sub-code, flags, body.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "link/packet.h"

namespace Wire {

// Largest frame length after the handshake and on the loopback channels.
inline constexpr std::uint32_t kMaxFrameLength = 1048576;
inline constexpr std::uint32_t kFrameHeaderBytes = 3;  // category, sub-code, flags

// One buffer with the length, the header and the body. Checks no limit: every caller keeps its
// bodies within the policy.
std::vector<std::uint8_t> EncodeFrame(std::span<const std::uint8_t> body, PacketId id, std::uint8_t flags);
// The same frame appended to `out`, for writers that send several frames at once.
void AppendFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body, PacketId id, std::uint8_t flags);
// The payload after the length field. Neither decompresses nor checks the id.
Packet ParseFrame(std::span<const std::uint8_t> payload);
// The three header bytes of a payload into `packet` (its body is left as it is), for a reader
// that puts the body in place itself; PacketError as ParseFrame for reserved flag bits.
void ParseFrameHeader(std::span<const std::uint8_t, kFrameHeaderBytes> header, Packet& packet);

}  // namespace Wire
