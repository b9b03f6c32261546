// Finding the game among the running processes: the snapshot of the game's images and the
// rules that pick the game (or its launcher stub) out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "base/text.h"

namespace Game {

// The game's image name first, the launcher stub's second; compared without regard to case.
struct ImageNames {
    std::string game;
    std::string stub;
};

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string exe_name;
    std::filesystem::path image_path;  // empty when the process could not be read
};

struct FoundProcess {
    std::uint32_t pid = 0;  // 0: none found
    std::filesystem::path image_path;
    bool outside_game_folder = false;
};

// The processes whose image is either name, in snapshot order.
std::vector<ProcessEntry> EnumerateGameProcesses(const ImageNames& names);

WideString ToLowerWide(const WideString& text);
bool ImageNameIs(const std::filesystem::path& path, const std::string& image_name);
bool IsPathUnder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The game process of a snapshot: the child of `parent` (when not 0), else one under the game
// folder, else one whose path is unknown, else the only one running (marked outside the folder).
FoundProcess FindGameProcess(const std::vector<ProcessEntry>& list, const std::filesystem::path& game_folder,
                             std::uint32_t parent, const ImageNames& names);
// The launcher stub of a snapshot (0: none).
std::uint32_t FindStubProcess(const std::vector<ProcessEntry>& list, const std::filesystem::path& game_folder,
                              const ImageNames& names);

}  // namespace Game
