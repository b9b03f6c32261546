// Where a mod lies in the run's cache folder, and the mods whose cache copy this sync verified.
#pragma once

#include <filesystem>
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

}  // namespace ContentSync
