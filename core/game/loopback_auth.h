// The first frame of both loopback channels: the game proves itself with the run's token
// (category 7, sub-code 17, the token as the body).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/net.h"

namespace Loopback {

// The longest first frame there is: the three header bytes and a token of 64 hex digits.
inline constexpr std::uint32_t kMaxAuthFrameLength = 3 + 64;

// True when the payload (the frame after its length field) is 7/17 with the token as its body,
// compared in constant time.
bool CheckAuthFrame(std::span<const std::uint8_t> payload);
// Same, against a given token (the check itself, for both channels and for tests).
bool CheckAuthFrameAgainst(std::span<const std::uint8_t> payload, const std::string& token);

// Reads the first frame within one total deadline (Core::Timings loopback_auth_deadline_ms),
// however the bytes trickle in, and refuses a length above a token frame before reading it. A
// peer can therefore hold the channel's only connection slot for the deadline and no longer.
// False with the failure's text.
bool ReadAuthFrame(Net::Socket socket, std::vector<std::uint8_t>& payload, std::string& error);

}  // namespace Loopback
