// Starting the game: through Steam or its executable, each the other's fall-back, or attaching
// to a copy that already runs, on a thread of its own that ends the run when the game is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "game/process_list.h"
#include "base/text.h"

namespace Game {

// Starts the game thread unless the run does not launch the game. Throws std::system_error
// when the thread cannot be created.
void StartLaunchThread(const std::filesystem::path& game_folder);
// Waits for the game thread, if any, and forgets it. Never from the game thread itself.
void JoinLaunchThread();
void LaunchThread(std::filesystem::path game_folder);

// The pass-through arguments as one command-line text: each after one space, quoted by the
// Windows rules (plain arguments come out unchanged). Empty without arguments.
WideString LaunchArguments();
// The same arguments as a list, as a POSIX start passes them.
std::vector<std::string> LaunchArgumentList();

std::filesystem::path ExecutableIn(const std::filesystem::path& game_folder);
bool StartExecutable(const std::filesystem::path& game_folder);
bool StartThroughSteam(const std::filesystem::path& game_folder, bool& asked);
std::uint32_t PickRunningCopy(const FoundProcess& found, const std::filesystem::path& game_folder);

}  // namespace Game
