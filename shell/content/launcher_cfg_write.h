// set_cache_dir's rewrite of Launcher.cfg.
#pragma once

#include <filesystem>
#include <string>

#include "lib/result.h"

namespace content {

// Sets "CacheDirectory" to `value` and keeps every other member of the file. A file that is
// there but cannot be read, or holds anything but one JSON object, is left as it is and the
// call fails: rewriting it would lose the player's other settings. Written sorted with
// two-blank indentation through "Launcher.cfg.part" and a replacing move.
lib::Result<lib::Done> store_cache_directory(const std::filesystem::path& helper_dir, const std::string& value);

}  // namespace content
