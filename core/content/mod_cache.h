// Where a mod lies in the run's cache folder, and the mods whose cache copy this sync verified.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "content/mod.h"

namespace ContentSync {

// The cache folder joined with stem + "-" + the first 8 hex digits of the hash (lower case) +
// extension; stem and extension keep their case. Does not look at the disk.
std::filesystem::path CachePath(const Mod& mod);
// The file name split at its last '.'; a leading '.' starts no extension, "." and ".." have none.
void SplitStemExtension(const std::string& file_name, std::string& stem, std::string& extension);

// file_name texts verified against size and SHA-256 during the current sync. Used only on the
// join's thread, and by installation under its lock.
std::set<std::string>& VerifiedMods();

// Digests by path (only complete 64-digit ones), so a large archive is hashed once per sync.
std::map<std::filesystem::path, std::string>& HashMemo();
// The digest through the memo; empty on failure (not stored, so a later call tries again).
std::string HashFileCached(const std::filesystem::path& path);
// Renames hand-dropped archives of the cache folder to their digest-bearing names.
void AssignHashNames();
// True when the mod's cache path now holds a file of its size and SHA-256 (the mod is then in
// VerifiedMods), taken from the cache path itself or moved there from any matching archive.
bool AdoptFromCache(const Mod& mod);

}  // namespace ContentSync
