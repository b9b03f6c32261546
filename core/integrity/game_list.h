// The game's own integrity list ("integrity.json" in its installation folder, xxHash64 digests)
// and the hash cache of the level full ("game_integrity_cache.json" in the cache folder),
// which lets a file whose size, last-write time and listed digest are unchanged pass unread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "integrity/manifest.h"

namespace Integrity {

// False with `error` set to the check's error text.
bool ReadGameList(const std::filesystem::path& game_folder, std::vector<ManifestEntry>& entries, std::string& build,
                  std::string& error);
// The same over the list's text. Throws nlohmann::json's type errors for members of the
// wrong type (the verification's guard reports them).
bool ParseGameList(std::string_view content, std::vector<ManifestEntry>& entries, std::string& build, std::string& error);

// One file of the hash cache. A cached value of the wrong shape is kept as not usable, so
// the file is digested again.
struct CachedDigest {
    bool usable = false;
    std::int64_t size = 0;
    std::int64_t write_time = 0;  // Windows file time
    std::string digest;

    bool operator==(const CachedDigest&) const = default;
};

struct HashCache {
    bool loaded = false;
    std::string build;
    std::unordered_map<std::string, CachedDigest> files;  // listed path -> value

    // The cached value when it still describes the file exactly; otherwise null.
    const CachedDigest* Match(const std::string& path, std::int64_t size, std::int64_t write_time,
                              const std::string& digest) const;
};

// Never fails: a missing, unreadable or other-build cache gives a record not loaded.
HashCache LoadHashCache(const std::filesystem::path& cache_folder, const std::string& build);
// Never fails; a problem is a Debug line and leaves the old file in place.
void SaveHashCache(const std::filesystem::path& cache_folder, const std::unordered_map<std::string, CachedDigest>& files,
                   const std::string& build);

std::filesystem::path HashCachePath(const std::filesystem::path& cache_folder);

}  // namespace Integrity
