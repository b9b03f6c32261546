// The game's mod database, mods/db.json: the game loads only the mods it lists as active, so the
// launcher switches its client mod's entries on whenever it prepares the mod folders.
#pragma once

#include <filesystem>

namespace Game {

// Sets "active" to true in the client mod's entries ("multiplayerkorvat", then "korvat") that
// exist and are off, and rewrites db.json only when it changed something. A missing or
// malformed file is left alone; an entry whose "active" is not a boolean is left as it is with
// a Warn line. Never throws for the file's content.
void EnableClientModInDb(const std::filesystem::path& user_folder);
// Removes the managed mods of the last session, then switches the client mod on.
void PrepareMultiplayerMods(const std::filesystem::path& user_folder);

}  // namespace Game
