// What content sync keeps for the run: the current join's mod names, the mods and digests its
// sync has checked, and whether the server resumes a partial file. The run object owns it; each
// join clears what it clears today (the handshake the resume flag, PrepareMods the checks).
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ContentSync::Detail {

struct SyncState {
    // ModNames may be asked from any thread.
    std::mutex names_lock;
    std::vector<std::string> names;
    // Used only on the join's thread, and by installation under its lock.
    std::set<std::string> verified;
    std::map<std::filesystem::path, std::string> hash_memo;
    std::atomic<bool> resume_supported{false};
};

SyncState& Sync();

}  // namespace ContentSync::Detail
