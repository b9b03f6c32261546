// known_servers.json in the cache folder: one JSON object mapping a server key ("host:port") to
// the fingerprint pinned for it. Every read and write holds one process-wide lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace Tls {

std::filesystem::path KnownServersPath();
// The lock that every read and write of a known_servers.json in this process holds: the core's
// own and the shell's approval of a certificate, so that neither reads the file while the other
// rewrites it and no pin is lost between them.
std::mutex& KnownServersLock();
// The remembered fingerprint, normalised, or empty.
std::string LoadKnownServer(const std::string& server_key);
// Stores the pin; a failure is logged and only loses the pin.
void RememberServer(const std::string& server_key, const std::string& fingerprint);

}  // namespace Tls
