// The cache of reference manifests: one file per manifest under "integrity" in the cache
// folder, named by its id and holding the bytes exactly as received, so a sound file always
// hashes to its own name.
#include <system_error>

#include "integrity/digest.h"
#include "integrity/manifest.h"
#include "integrity/paths.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/outside_file.h"

namespace Integrity {

std::filesystem::path ManifestCachePath(const std::filesystem::path& cache_folder, const std::string& id) {
    return cache_folder / "integrity" / (id + ".manifest");
}

bool LoadCachedManifest(const std::filesystem::path& cache_folder, const std::string& id, std::string& out) {
    out.clear();
    std::string checked;
    if (cache_folder.empty() || !IsSha256Hex(id, checked)) return false;
    const auto path = ManifestCachePath(cache_folder, id);
    platform::FileStatus status;
    if (platform::StatPath(path, status) != 0 || !status.is_regular) return false;
    // As received, so never larger than a manifest may decompress to.
    if (Core::ReadOutsideFile(path, kManifestMaxBytes, out, "the manifest is asked of the server again") != 0) {
        out.clear();
        return false;
    }
    if (Sha256HexOf(out) != id) {
        Log::Debug("(Integrity) cached manifest " + id + " does not hash to its name; discarding it");
        out.clear();
        platform::RemoveFile(path);
        return false;
    }
    return true;
}

bool SaveManifestCache(const std::filesystem::path& cache_folder, const std::string& id, std::string_view bytes) {
    std::string checked;
    if (cache_folder.empty() || !IsSha256Hex(id, checked) || Sha256HexOf(bytes) != id) return false;
    const auto path = ManifestCachePath(cache_folder, id);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the write
    auto side = path;
    side += ".tmp";
    return platform::WriteFileVia(side, path, bytes) == 0;
}

}  // namespace Integrity
