// The server's reference manifest: a zstd frame holding one JSON text that lists every file of
// a correct game folder with its size and SHA-256, the members of the game's archives with
// size and CRC-32, and globs of files that may change. Manifests are named by the SHA-256 of
// their stored (compressed) bytes and cached under that name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Integrity {

// Decompressed manifests larger than this are refused before anything is parsed.
constexpr std::uint64_t kManifestMaxBytes = 536870912;

// One listed file; shared with the game's own integrity list.
struct ManifestEntry {
    std::string path;
    std::int64_t size = -1;  // -1: not given
    std::string hash;        // lower-case hex; empty: none
};

struct ArchiveEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};

struct Manifest {
    int format = 0;
    std::string game;
    std::uint64_t build = 0;
    std::string generated;
    std::vector<ManifestEntry> root;
    bool root_complete = false;
    // Archive paths with '/' separators and no leading '/', in ascending byte order.
    std::vector<std::pair<std::string, std::vector<ArchiveEntry>>> archives;
    std::vector<std::string> volatile_globs;
    std::string id;  // SHA-256 of the stored bytes
};

// Decodes the stored frame. The output grows only as decoded data really arrives, so a frame
// of a few bytes that claims a huge content size costs no more memory than it yields.
bool DecompressManifest(std::string_view bytes, std::string& out, std::string& error);
// On false `error` says why and the record must not be used (its id is set all the same).
bool ParseManifest(std::string_view bytes, Manifest& manifest, std::string& error);

std::filesystem::path ManifestCachePath(const std::filesystem::path& cache_folder, const std::string& id);
// The stored bytes of a cached manifest, checked against the id (not parsed).
bool LoadCachedManifest(const std::filesystem::path& cache_folder, const std::string& id, std::string& out);
bool SaveManifestCache(const std::filesystem::path& cache_folder, const std::string& id, std::string_view bytes);

}  // namespace Integrity
