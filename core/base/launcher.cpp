/*
 * Holds the launcher folder as process-wide state behind a mutex, beside the version and the
 * executable's path.
 */
#include "base/launcher.h"

#include <mutex>

#include "platform/process.h"

namespace {
std::mutex g_dir_mutex;
std::filesystem::path g_launcher_dir;
}  // namespace

std::filesystem::path LauncherDirectory(const std::optional<std::filesystem::path>& path) {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    if (path) {
        const std::string text = path->string();
        const auto cut = text.find_last_of("\\/");
        // "C:\app\run.exe" gives "C:\app\"; a bare "run.exe" gives an empty path.
        g_launcher_dir = cut == std::string::npos ? std::filesystem::path{} : std::filesystem::path(text.substr(0, cut + 1));
    }
    return g_launcher_dir;
}

std::string LauncherVersion() { return "1.4.2"; }

std::filesystem::path ExecutablePath() {
    try {
        return platform::ExecutablePath();
    } catch (...) {
        // A failed lookup becomes an empty path, so callers test for that.
        return {};
    }
}
