// Frames on the loopback channels with the game: read straight from the socket, at most
// 1048576 bytes after the length field. Errors are std::runtime_error (a read error ends that
// connection of the game), unlike the codec's PacketError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/net.h"

namespace Wire {

// Reads one frame payload into `buffer` (resized to the length, reused from frame to frame).
// A length of 0 to 2 is returned as it is; ParseFrame refuses it.
void ReadFrame(Net::Socket socket, std::vector<std::uint8_t>& buffer);
// Exactly `count` bytes, looping over partial receives.
void RecvExact(Net::Socket socket, std::uint8_t* destination, std::size_t count, const std::string& what);

}  // namespace Wire
