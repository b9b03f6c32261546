// Following the game process to its end: through launcher stubs and copies that take over,
// the explanation of how it ended, and the end of the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "game/process_list.h"

namespace Game {

struct WaitResult {
    bool waited = false;  // a process was opened and its end observed
    std::uint32_t pid = 0;
    std::filesystem::path image_path;
    bool exit_code_read = false;
    std::uint32_t exit_code = 0;
    std::int64_t run_ms = 0;  // from the moment the process was opened
    int handovers = 0;
};

// Waits up to `ms` (and `extension_ms` more for each new launcher stub) for the game to appear
// after a start through Steam.
FoundProcess FollowLauncherStub(const std::filesystem::path& game_folder, const ImageNames& names, int ms,
                                int extension_ms);
// Looks up to `ms` for the copy that followed the process `ended_pid`.
FoundProcess WaitForOtherCopy(std::uint32_t ended_pid, const std::filesystem::path& game_folder,
                              const ImageNames& names, int ms);
WaitResult WaitGameProcess(std::uint32_t pid, bool is_stub, const std::filesystem::path& game_folder,
                           const ImageNames& names);
// Follows a started or attached process to its end and explains it; false when it could not
// be waited for at all.
bool WaitForExit(std::uint32_t pid, bool is_stub, const std::filesystem::path& game_folder);
void ExplainExit(bool exit_code_read, std::uint32_t exit_code, std::int64_t run_ms);

// "error <n>" and the system's text for it.
std::string WindowsErrorText(std::uint32_t code);

// Ends the run once the game is gone: 0 when it ran, 4 when it could not be started.
[[noreturn]] void OnGameEnded(bool ran);

}  // namespace Game
