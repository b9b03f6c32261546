// Fetching the mods that are neither in the cache nor adoptable: from the delivery network
// first when the mod has a url, else (or when that fails) from the game server over the join's
// link, with pipelined requests and the resume of a partial file.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

#include "content/join_side.h"
#include "content/mod.h"
#include "content/sha256.h"

namespace ContentSync {

struct DownloadJob {
    const Mod* mod = nullptr;  // of the join's list, not owned
    int index = 0;             // 1-based position in the list
    int attempt = 1;           // 2 for the one repeat after a failed check
    bool requested = false;    // a FileRequest has been sent
    std::uint64_t offset = 0;
    Sha256Context digest = NewSha256();  // of the bytes before offset, fed with every byte received
};

enum ServerResult : int {
    kServerStored = 0,
    kServerMismatch = 1,
    kServerWriteFailed = 2,
    kServerStop = 3,  // the join cannot go on; the reason has been reported
};

class DownloadQueue {
public:
    // The server's answers come through the join's link.
    explicit DownloadQueue(JoinSide& join) : join_(join) {}
    void Add(DownloadJob job) { jobs_.push_back(std::move(job)); }
    bool empty() const { return jobs_.empty(); }
    // Works the queue until it is empty (true) or the join must stop (false, terminate set).
    bool Run(int total);

private:
    bool SendAhead();
    JoinSide& join_;
    std::deque<DownloadJob> jobs_;
};

bool RequestFile(const Mod& mod, std::uint64_t offset);
std::string RefusalText(std::uint8_t reason, const Mod& mod);
int DownloadFromServer(JoinSide& join, const Mod& mod, const std::filesystem::path& cache_path,
                       const std::string& label, bool requested, std::uint64_t offset, Sha256Context& digest);
int ReceiveFileBody(const Mod& mod, const std::filesystem::path& cache_path, const std::string& label,
                    std::uint64_t offset, Sha256Context& digest);
bool DownloadFromUrl(const Mod& mod, const std::filesystem::path& cache_path, const std::string& label);

}  // namespace ContentSync
