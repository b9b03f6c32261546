#include "lib/interface_log.h"

#include <fstream>

#include "lib/local_app_data.h"

namespace lib {

std::optional<std::filesystem::path> interface_log_path() {
    auto base = local_app_data();
    if (!base) return std::nullopt;
    return *base / "Korvat" / "helper" / "logs" / "interface.log";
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
