// The permit cache: one small JSON file per (host id, guest or account) under the launcher
// folder, so that a join can go on with a permit it was given before when the directory cannot
// be reached. A cached permit is worthless without the installation key that signs the proof.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace Permit {

inline constexpr std::size_t kMaxCacheFile = 16384;

std::string AccountBinding(bool guest);
std::filesystem::path CachePath(const std::string& host_id, bool guest);
// Null when there is no file; throws for a file that cannot be used.
nlohmann::json ReadCache(const std::filesystem::path& path);
// Sets "last_seen" and stores the object through a side file and a rename.
void WriteCache(const std::filesystem::path& path, nlohmann::json object);
[[noreturn]] void RevokeCacheAndThrow(const std::filesystem::path& path, const std::string& message);

struct CacheContext {
    nlohmann::json cache;  // as read at the start of the request; null when none
    bool guest = false;
    std::string public_key;
    std::string host_id;
    std::filesystem::path path;
};
// The offline fall-back: the cached permit when it is usable for this request.
std::string UseCachedPermit(const CacheContext& context);

}  // namespace Permit
