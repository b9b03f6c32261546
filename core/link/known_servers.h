// known_servers.json in the cache folder: one JSON object mapping a server key ("host:port") to
// the fingerprint pinned for it. Every read and write holds one process-wide lock.
#pragma once

#include <filesystem>
#include <string>

#include "korvat/pin_store.h"

namespace Tls {

std::filesystem::path KnownServersPath();
// KnownServersLock: korvat/pin_store.h.
// The remembered fingerprint, normalised, or empty.
std::string LoadKnownServer(const std::string& server_key);
// Stores the pin; a failure is logged and only loses the pin.
void RememberServer(const std::string& server_key, const std::string& fingerprint);

}  // namespace Tls
