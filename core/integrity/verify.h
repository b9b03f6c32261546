// One whole check of the game's installation at a level, on the calling thread with up to
// eight short-lived digest workers. Usable from any program: it needs no running session.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>

#include "integrity/result.h"

namespace Integrity {

// Never throws: an exception inside becomes the error "the check hit an error: " + its text.
Result Verify(const std::filesystem::path& game_folder, Level level, const std::filesystem::path& cache_folder,
              std::size_t max_examples, const std::atomic<bool>* cancel, const StrictOptions* strict);

// The same, letting through what the JSON library, the file system or thread creation throw.
Result VerifyUnguarded(const std::filesystem::path& game_folder, Level level, const std::filesystem::path& cache_folder,
                       std::size_t max_examples, const std::atomic<bool>* cancel, const StrictOptions* strict);

}  // namespace Integrity
