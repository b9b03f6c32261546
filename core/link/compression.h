// Body compression: u32 little-endian raw size, then one zstd frame filling the rest of the body.
// One compression and one decompression context per thread, made on first use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "link/packet.h"

namespace Wire {

// Bodies up to this size are always sent as they are.
inline constexpr std::size_t kCompressAbove = 400;

// The compressed body into `out`, which keeps its storage from call to call: true with it,
// false with `out` empty when the body is to be sent uncompressed (empty body, no context, a
// failed or unprofitable compression).
bool CompressBodyInto(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out);
// The raw body, or std::runtime_error. The stated raw size is checked against `cap` before any
// memory is allocated.
std::vector<std::uint8_t> DecompressBody(std::span<const std::uint8_t> body, std::uint32_t cap);

// The sending rule of the server link and the datagram sender: a body over 400 bytes goes out
// compressed when that makes it smaller. Returns the flags; with flags 1 `compressed` holds the
// body to send, else it is empty and the body goes out as it is. `compressed` keeps its storage,
// so a sender that holds on to it allocates nothing per body.
std::uint8_t ApplySendingRule(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& compressed);

}  // namespace Wire
