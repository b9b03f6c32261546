// The user's local application data folder as the Windows side names it (LOCALAPPDATA), which
// the shell's log and the game's own files hang from.
#pragma once

#include <filesystem>
#include <optional>

namespace lib {

// The test override when one is set (lib::testing::set_local_app_data); else the variable
// LOCALAPPDATA, which on POSIX falls back to the local data folder when it is not set. None
// when it is set but empty, or when no folder can be found.
std::optional<std::filesystem::path> local_app_data();

}  // namespace lib
