// The table of known packet ids and the one packet policy: which packets may travel by datagram
// and how large each body may be after decompression. The server link's receiver, the relay's
// filter of game frames and the datagram receiver all consult it.
#pragma once

#include <cstdint>

#include "link/packet.h"

namespace Wire {

struct PacketPolicy {
    bool via_udp = false;
    std::uint32_t max_body = 0;
};

// Frame limit less the three header bytes.
inline constexpr std::uint32_t kMaxBody = 1048573;
// A manifest chunk: an 8-byte chunk header and 32768 data bytes.
inline constexpr std::uint32_t kManifestChunkBody = 32776;

bool IsKnownPacket(PacketId id);
PacketPolicy PolicyFor(PacketId id);

}  // namespace Wire
