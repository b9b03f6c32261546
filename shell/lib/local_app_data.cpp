/*
 * Picks one folder from two sources: a non-empty override wins, else the environment is read
 * afresh on each call.
 */
#include "lib/local_app_data.h"

#include <mutex>

#include "lib/testing.h"
#include "platform/known_folders.h"

namespace lib {
namespace {

std::mutex g_override_mutex;
std::filesystem::path g_override;

}  // namespace

namespace testing {
void set_local_app_data(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    // An empty folder clears the override.
    g_override = folder;
}
}  // namespace testing

std::optional<std::filesystem::path> local_app_data() {
    {
        std::lock_guard<std::mutex> lock(g_override_mutex);
        if (!g_override.empty()) return g_override;
    }
    auto variable = platform::GetEnvironment("LOCALAPPDATA");
    if (!variable || variable->empty()) return std::nullopt;
    // Through char8_t the bytes are taken as UTF-8, not in the platform's narrow encoding.
    return std::filesystem::path(std::u8string(variable->begin(), variable->end()));
}

}  // namespace lib
