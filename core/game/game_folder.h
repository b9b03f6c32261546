// Finding the game's installation: the "--game-dir" option, else the game's own ini file, the
// registry and the Steam libraries, in a fixed order; the run ends with 4 when none holds it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "game/process_list.h"
#include "korvat/game_install.h"

namespace Game {

// The launcher's own paths, which the strict check of the game's files leaves out.
struct StrictPaths {
    std::filesystem::path executable;       // empty when it cannot be read
    std::filesystem::path launcher_folder;
    std::filesystem::path cache_folder;
};

// Sets the game folder or ends the run with code 4 (Core::Finish, which throws).
void FindGameFolder();
// The game folder found by the last search, ending in one separator; empty before any.
std::filesystem::path GameFolder();
StrictPaths StrictCheckPaths();
// "BeamNG.drive.x64.exe" and the launcher stub "BeamNG.drive.exe".
const ImageNames& GameImageNames();

// The candidates after "--game-dir"; true when one holds the game.
bool SearchGameFolder();
// Trims blanks, quotes and trailing separators, expands environment references and, when the
// folder holds the game, makes it the game folder (with a Debug line naming `label`).
bool CheckCandidate(WideString candidate, const std::string& label);
bool HasGameFiles(const std::filesystem::path& folder);
// SteamUninstallKeys, kMaxGameListBytes: korvat/game_install.h.
// %NAME%, ${NAME} and $NAME; a variable that is not set expands to nothing.
WideString ExpandPathVars(const WideString& text);
// The game's version from its integrity.json, digits and dots only; empty when unknown.
std::string ReadVersion(const std::filesystem::path& game_folder);

// Conversions between the core's UTF-16 texts and paths.
std::filesystem::path PathFromWide(const WideString& text);
WideString WideFromPath(const std::filesystem::path& path);
// Strict UTF-8 to UTF-16: an invalid sequence gives an empty text.
WideString Utf8ToWideStrict(const std::string& text);

}  // namespace Game
