// The content sync driver: from a mod list just read to mods that lie verified in the game's
// mods folder. Runs on the join's server-link thread, one mod at a time, and stops as soon as
// the join's terminate flag is set. What it needs of the join comes with each call.
#pragma once

#include <string>
#include <vector>

#include "content/join_side.h"
#include "content/mod.h"

namespace ContentSync {

// Validation, the cache folder, hand-dropped archives, cache lookups and downloads. True when
// every mod lies in the cache with its announced size; false when the join must stop (reported).
// Ends the run when the cache folder cannot be created.
bool PrepareMods(const std::vector<Mod>& mods, JoinSide& join);
// The same lookup and download as one turn of PrepareMods, for a single mod.
bool FetchOne(const Mod& mod, int index, int total, JoinSide& join);

// The install step when the game is attached to this join.
void SyncWithGame(const std::vector<Mod>& mods, JoinSide& join);
// The install step while the game is not attached; true when all mods were installed and
// ModsSynced was sent.
bool SyncWithoutGame(const std::vector<Mod>& mods, JoinSide& join);
// Tells the game its server and the mod names after the hold.
void HandOverToGame(JoinSide& join);

bool InstallMods(const std::vector<Mod>& mods, bool wait_for_game, JoinSide& join);
bool LoadMod(const Mod& mod, int index, int total, bool wait_for_game, JoinSide& join);

// The current join's mod file names in list order, which the command channel sends the game.
void RememberModNames(const std::vector<Mod>& mods);
std::vector<std::string> ModNames();

}  // namespace ContentSync
