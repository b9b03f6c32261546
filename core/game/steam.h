// What the launcher needs of Steam: its libraries, its executable, whether the game is a Steam
// installation, and the key that a Wine or Proton prefix needs before Steam starts the game.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Game {

// The Steam folder from the registry (else, on Linux, where Steam keeps it) and the game in
// its libraries; true when one holds the game (which then is the game folder).
bool SearchSteamLibraries();
// Checks <library>/steamapps/common/BeamNG.drive of each library that the file lists.
bool SteamCommonFolder(const std::filesystem::path& vdf, const std::string& label);
// The "path" values of libraryfolders.vdf, in file order; empty when it cannot be read.
std::vector<std::filesystem::path> SteamLibraryFolders(const std::filesystem::path& vdf);
// steam.exe from the registry; empty when Steam is not found.
std::filesystem::path FindSteam();
bool IsSteamInstall(const std::filesystem::path& game_folder);
// Under Wine, Steam starts the game only when its app key exists; adds it. Never ends the run.
void AddWineSteamKey();

}  // namespace Game
