// Shared with the shell by design: the store of pinned server certificates, known_servers.json
// in the cache folder, one JSON object mapping a server key ("host:port") to the fingerprint
// pinned for it. The core pins on first use; the shell pins what the player approves.
#pragma once

#include <cstdint>
#include <mutex>

namespace Tls {

// The store's file name in the cache folder.
inline constexpr const char* kKnownServersFile = "known_servers.json";
// A store longer than this is not read: a pin is about a hundred bytes for each server the
// player ever joined.
inline constexpr std::uint64_t kMaxKnownServersBytes = 16 << 20;
// The lock that every read and write of a known_servers.json in this process holds: the core's
// own and the shell's approval of a certificate, so that neither reads the file while the other
// rewrites it and no pin is lost between them.
std::mutex& KnownServersLock();

}  // namespace Tls
