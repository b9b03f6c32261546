// Shared with the shell by design: where the game's installation is recorded, which the core's
// search for the game folder and the shell's game detection both read.
#pragma once

#include <array>

namespace Game {

// The uninstall entries Steam writes for the game, the 64-bit one first and then the one
// below WOW6432Node.
const std::array<const char*, 2>& SteamUninstallKeys();

}  // namespace Game
