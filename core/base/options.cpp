/*
 * Holds the process's one settings record and the run's cache folder. The record is handed out by
 * reference with no lock, while the folder is copied in and out under its own mutex.
 */
#include "base/options.h"

#include <mutex>

#include "base/launcher.h"
#include "base/text.h"

namespace Core {
namespace {
Options g_options;
std::mutex g_cache_mutex;
std::filesystem::path g_cache_folder;
}  // namespace

Options& CurrentOptions() { return g_options; }
void ResetOptions() { g_options = Options{}; }

std::filesystem::path CacheFolder() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    return g_cache_folder;
}

void SetCacheFolder(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_cache_folder = folder;
}

std::filesystem::path ResolveCacheFolder(const std::filesystem::path& folder) {
    std::filesystem::path out = folder;
    if (!out.is_absolute()) out = LauncherDirectory() / out;
    if (!out.is_absolute()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(out, ec);
        if (!ec) out = absolute;
    }
    out = out.lexically_normal();
    // A path such as "/data/cache/" keeps an empty last component after normalising, so its
    // parent, "/data/cache", is taken; a bare root has no relative part and stays whole.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

std::filesystem::path PathFromUtf8(const std::string& text) {
    if (SanitizeUtf8(text) != text) return {};
    return std::filesystem::path(text);
}

}  // namespace Core
