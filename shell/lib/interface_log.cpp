#include "lib/interface_log.h"

#include <mutex>

#include "lib/local_app_data.h"
#include "platform/file.h"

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
        // One write of the whole line to a file opened for appending only, so that every line
        // lands whole at the end also beside other writers (a C runtime's append mode on
        // Windows seeks and then writes, and concurrent lines overwrite each other). The
        // threads of this process take turns, which also holds where the system's appends are
        // not atomic between handles (Wine).
        static std::mutex turns;
        std::lock_guard<std::mutex> turn(turns);
        platform::AppendToFileOnce(*path, message + "\n");
    } catch (...) {
        // Logging never disturbs the caller.
    }
}

}  // namespace lib
