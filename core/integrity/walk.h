// The walk over a folder tree on which every scan of a check runs: depth first with a stack of
// its own, folder links followed, a cancel seen at every folder and every 256th entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace Integrity {

// Folders are entered down to this depth below the start; deeper ones count as unreadable.
constexpr int kWalkDepthLimit = 48;

struct WalkEntry {
    std::filesystem::path path;  // native, the start folder joined with the entry's names
    std::string name;            // the last component as UTF-8
};

// For a folder the answer says whether to descend; for a file it is ignored.
using WalkCallback = std::function<bool(const WalkEntry& entry, const std::string& key, bool is_folder)>;
using WalkErrorCallback = std::function<void(const std::string& key)>;

// Returns the number of folders that could not be read or lay too deep. A folder refused for
// lack of access is taken as empty. A folder link is never followed into a folder the walk
// has already entered, and no folder is entered again below itself, so links that lead back
// up the tree end neither in a loop nor at the depth limit. The callbacks may throw; the
// exception leaves the walk.
int WalkTree(const std::filesystem::path& start, const std::string& base_key, const std::atomic<bool>* cancel,
             const WalkCallback& on_entry, const WalkErrorCallback& on_error = {});

}  // namespace Integrity
