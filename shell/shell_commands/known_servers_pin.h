// The player's approval of a game server's certificate: its fingerprint pinned for the server
// in known_servers.json of the cache folder, the file the session core reads when it connects.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.h"

namespace shell_commands {

// The fingerprint trimmed and in small letters when it is 64 hex digits; none otherwise.
std::optional<std::string> normalized_fingerprint(const std::string& text);
// A server text as it may be stored: 1 to 300 bytes, no C0 or C1 control character, no DEL.
bool is_server_address(const std::string& host);

// Sets the pin of `host` in `cache_dir`/known_servers.json, keeping every other member, under
// the lock the session core holds for the same file. A file that exists but cannot be read or
// does not hold a JSON object is refused and left as it is: starting afresh would drop every
// pin, and the next join would then trust whatever certificate it is shown.
lib::Result<lib::Done> pin_server_certificate(const std::filesystem::path& cache_dir, const std::string& host,
                                              const std::string& fingerprint);

}  // namespace shell_commands
