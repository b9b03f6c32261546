// The "--verify-game" check of the start-up: one check at the asked level, its summary and
// examples in the log; the run goes on whatever it finds.
#pragma once

#include <filesystem>
#include <string>

#include "integrity/result.h"

namespace Integrity {

// Logs and returns the result; a text that names no level gives a Warn line and no check.
Result RunStartupCheck(const std::string& level_text, const std::filesystem::path& game_folder,
                       const std::filesystem::path& cache_folder);

}  // namespace Integrity
