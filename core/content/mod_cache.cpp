/*
 * Builds a mod's cache path from its name and hash, and hands out the current sync's verified set,
 * which lives in the shared sync state.
 */
#include "content/mod_cache.h"

#include "content/sync_state.h"
#include "base/options.h"
#include "base/text.h"

namespace ContentSync {

void SplitStemExtension(const std::string& file_name, std::string& stem, std::string& extension) {
    const auto dot = file_name.rfind('.');
    if (file_name == "." || file_name == ".." || dot == std::string::npos || dot == 0) {
        stem = file_name;
        extension.clear();
        return;
    }
    stem = file_name.substr(0, dot);
    extension = file_name.substr(dot);
}

std::filesystem::path CachePath(const Mod& mod) {
    std::string stem;
    std::string extension;
    SplitStemExtension(mod.file_name, stem, extension);
    // "Track.Pack.zip" with a hash beginning 3FA9C01B becomes "Track.Pack-3fa9c01b.zip", so two
    // versions of one mod get different cache names.
    const std::string name = SanitizeUtf8(stem + "-" + ToLowerAscii(mod.hash).substr(0, 8) + extension);
    return Core::CacheFolder() / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::set<std::string>& VerifiedMods() { return Detail::Sync().verified; }

}  // namespace ContentSync
