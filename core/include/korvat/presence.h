// Shared with the shell by design: the presence in the Discord desktop client that both halves
// keep, the core's of the session and the shell's of the program. They name the same
// application and web site and write the same IPC frames.
#pragma once

#include <cstdint>
#include <string>

#include "platform/local_pipe.h"

namespace Presence {

// Built-in values: the Discord application id (decimal, sent as a JSON string) and the maker's
// web site (https origin without a trailing '/'). Compiled in; only the test seam replaces them.
struct Settings {
    std::string application_id;
    std::string web_site;
};
Settings ProductionSettings();
Settings CurrentSettings();

// IPC opcodes.
enum Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };
inline constexpr std::uint32_t kMostPayloadBytes = 65536;

// One IPC frame (u32 little-endian opcode, u32 little-endian length, payload) written whole;
// false when a write fails.
bool WriteIpcFrame(platform::LocalPipe& pipe, std::uint32_t opcode, const std::string& payload);
// One frame read, the header and a payload of at most kMostPayloadBytes, within wait_ms in all:
// a peer that sends a byte now and then must not hold the reader for ever. False on a failure,
// the time-out, an end of data or a larger payload.
bool ReadIpcFrame(platform::LocalPipe& pipe, std::uint32_t& opcode, std::string& payload, int wait_ms);

}  // namespace Presence
