#include "lib/interface_log.h"

#include <fstream>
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
    g_override = folder;
}
}  // namespace testing

std::optional<std::filesystem::path> interface_log_path() {
    std::filesystem::path base;
    {
        std::lock_guard<std::mutex> lock(g_override_mutex);
        base = g_override;
    }
    if (base.empty()) {
        auto variable = platform::GetEnvironment("LOCALAPPDATA");
        if (!variable || variable->empty()) return std::nullopt;
        base = *variable;
    }
    return base / "Korvat" / "helper" / "logs" / "interface.log";
}

void append_interface_log(const std::string& message) {
    try {
        auto path = interface_log_path();
        if (!path) return;
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return;
        std::ofstream out(*path, std::ios::app | std::ios::binary);
        if (!out) return;
        // One write of the whole line, so that concurrent lines stay whole.
        const std::string line = message + "\n";
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    } catch (...) {
        // Logging never disturbs the caller.
    }
}

}  // namespace lib
