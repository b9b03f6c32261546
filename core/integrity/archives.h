// The strict level's comparison of the game's zip archives with the reference, member by
// member, by the uncompressed size and CRC-32 of each archive's central directory.
#pragma once

#include <atomic>
#include <filesystem>

#include "integrity/manifest.h"
#include "integrity/result.h"
#include "integrity/scans.h"

namespace Integrity {

void CompareArchives(const std::filesystem::path& game_folder, const Manifest& reference, const KeySet& listed_keys,
                     Result& result, const ExampleRecorder& note, const std::atomic<bool>* cancel);

}  // namespace Integrity
