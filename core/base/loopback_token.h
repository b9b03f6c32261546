// The run's loopback token: 64 lower-case hex digits of 32 random bytes, kept in memory and
// written to <user folder>/settings/korvat_loopback.token, from which the game reads it and
// then sends it as the first frame of every loopback connection.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace LoopbackToken {

// Creates this run's token and writes the token file. Throws std::runtime_error when the
// random generator fails (the token is then empty); a file that cannot be written, or a user
// folder that cannot be found, ends the run with code 1 (Core::Finish), since the game could
// never attach without it. The user folder is asked for only once the token exists.
void Create(const std::function<std::filesystem::path()>& user_folder);
// The current token; empty before the first run and after a failed Create.
std::string Current();

}  // namespace LoopbackToken
