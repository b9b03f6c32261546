/*
 * Holds the process-wide options and cache folder. The folder is copied in and out under a mutex;
 * the options are handed out by reference, without a lock.
 */
#include "runtime/options.h"

#include <mutex>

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

}  // namespace Core
