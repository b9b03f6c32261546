#include "integrity/startup_check.h"

#include "integrity/verify.h"
#include "base/log.h"
#include "base/end.h"

namespace Integrity {

Result RunStartupCheck(const std::string& level_text, const std::filesystem::path& game_folder,
                       const std::filesystem::path& cache_folder) {
    Level level = Level::off;
    if (!ParseLevel(level_text, level)) {
        Log::Warn("Unknown --verify-game level \"" + level_text +
                  "\"; expected off, size, scripts, full or strict. Skipping the check.");
        return Result{};
    }
    // The run's end cancels it: a full check of a large installation takes minutes, and a stop
    // must not wait for it.
    Result result = Verify(game_folder, level, cache_folder, 12, &Core::EndedFlag(), nullptr);
    if (Core::HasEnded()) {
        Log::Debug("(Integrity) the start-up check of the game's files was left: the run is ending");
        return result;
    }
    const std::string line = ReportText(result);
    if (!result.error.empty() || result.Differs()) Log::Warn(line);
    else Log::Game(line);
    for (const auto& [label, reason] : result.examples) Log::Debug("(Integrity) " + reason + ": " + label);
    return result;
}

}  // namespace Integrity
