#include "dispatch/invoke_handler.h"

#include <array>

namespace dispatch {
namespace {

// The kind of each (whether it answers on the calling thread) is the one its module registers.
constexpr std::array<std::string_view, 39> kCommands{{
    "log_dir",
    "cache_dir",
    "tray_text",
    "mod_status",
    "mod_ensure",
    "auth_logout",
    "account_get",
    "server_list",
    "play_ticket",
    "helper_info",
    "detect_game",
    "verify_game",
    "open_folder",
    "auth_restore",
    "session_stop",
    "update_check",
    "content_list",
    "session_start",
    "update_status",
    "set_cache_dir",
    "directory_base",
    "update_install",
    "content_delete",
    "session_running",
    "update_download",
    "update_rollback",
    "is_game_running",
    "auth_device_poll",
    "close_main_window",
    "auth_device_start",
    "watch_game_window",
    "focus_game_window",
    "directory_language",
    "auth_device_cancel",
    "update_confirm_start",
    "set_start_with_windows",
    "stop_game_window_watch",
    "trust_server_certificate",
    "quit",
}};

// The table's names are 4 to 24 bytes long: a name of any other length is no command, and one of
// a listed length is compared with the few names of that length only.
constexpr std::size_t kLongestName = 24;

constexpr bool lengths_in_range() {
    for (const auto name : kCommands)
        if (name.size() < 4 || name.size() > kLongestName) return false;
    return true;
}
static_assert(lengths_in_range());

}  // namespace

std::span<const std::string_view> command_table() { return kCommands; }

const std::string_view* find_command(std::string_view name) {
    if (name.size() < 4 || name.size() > kLongestName) return nullptr;
    for (const auto& c : kCommands)
        if (c.size() == name.size() && c == name) return &c;
    return nullptr;
}

bool invoke_handler(lib::Dispatcher& dispatcher, const std::string& name, nlohmann::json args,
                    std::function<void(lib::CommandAnswer)> respond, const std::string& caller_window) {
    if (!find_command(name)) return false;
    dispatcher.invoke(name, std::move(args), std::move(respond), caller_window);
    return true;
}

}  // namespace dispatch
