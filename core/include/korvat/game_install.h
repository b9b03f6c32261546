// Shared with the shell by design: where the game's installation is recorded, which the core's
// search for the game folder and the shell's game detection both read, and how much of the
// game's list of its files either reads.
#pragma once

#include <array>
#include <cstdint>

namespace Game {

// The uninstall entries Steam writes for the game, the 64-bit one first and then the one
// below WOW6432Node.
const std::array<const char*, 2>& SteamUninstallKeys();

// The most of the game's integrity.json that is read: one line per file of the installation,
// a few hundred thousand at most.
inline constexpr std::uint64_t kMaxGameListBytes = 64 << 20;
// The most of one of the game's ini files (BeamNG.Drive.ini, startup.ini) that is read: a few
// keys the player edits by hand.
inline constexpr std::uint64_t kMaxIniBytes = 1 << 20;
// The most of Steam's libraryfolders.vdf that is read: a line or two for each library folder.
inline constexpr std::uint64_t kMaxVdfBytes = 1 << 20;

}  // namespace Game
