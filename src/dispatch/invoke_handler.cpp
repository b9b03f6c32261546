/*
 * Admits only the command names listed in a fixed table and passes their calls to the dispatcher.
 * invoke_handler asks find_command, which scans kCommands; command_table gives out the same
 * entries, including how each is to run, a value that the lookup and the forwarding here do not
 * read.
 */
#include "dispatch/invoke_handler.h"

#include <array>

namespace dispatch {
namespace {

// The size is part of the type, so a 40th entry does not compile until it is raised. The order has
// no effect on the lookup, which compares whole names.
constexpr std::array<CommandSpec, 39> kCommands{{
    {"log_dir", RunsAs::Inline},
    {"cache_dir", RunsAs::Inline},
    {"tray_text", RunsAs::Synchronous},
    {"mod_status", RunsAs::Asynchronous},
    {"mod_ensure", RunsAs::Asynchronous},
    {"auth_logout", RunsAs::Asynchronous},
    {"account_get", RunsAs::Asynchronous},
    {"server_list", RunsAs::Asynchronous},
    {"play_ticket", RunsAs::Asynchronous},
    {"helper_info", RunsAs::Asynchronous},
    {"detect_game", RunsAs::Synchronous},
    {"verify_game", RunsAs::Synchronous},
    {"open_folder", RunsAs::Synchronous},
    {"auth_restore", RunsAs::Asynchronous},
    {"session_stop", RunsAs::Asynchronous},
    {"update_check", RunsAs::Asynchronous},
    {"content_list", RunsAs::Synchronous},
    {"session_start", RunsAs::Asynchronous},
    {"update_status", RunsAs::Asynchronous},
    {"set_cache_dir", RunsAs::Synchronous},
    {"directory_base", RunsAs::Inline},
    {"update_install", RunsAs::Asynchronous},
    {"content_delete", RunsAs::Synchronous},
    {"session_running", RunsAs::Inline},
    {"update_download", RunsAs::Asynchronous},
    {"update_rollback", RunsAs::Asynchronous},
    {"is_game_running", RunsAs::Synchronous},
    {"auth_device_poll", RunsAs::Asynchronous},
    {"close_main_window", RunsAs::Inline},
    {"auth_device_start", RunsAs::Asynchronous},
    {"watch_game_window", RunsAs::Synchronous},
    {"focus_game_window", RunsAs::Synchronous},
    {"directory_language", RunsAs::Inline},
    {"auth_device_cancel", RunsAs::Synchronous},
    {"update_confirm_start", RunsAs::Inline},
    {"set_start_with_windows", RunsAs::Inline},
    {"stop_game_window_watch", RunsAs::Synchronous},
    {"trust_server_certificate", RunsAs::Inline},
    {"quit", RunsAs::Inline},
}};

// The table's names are 4 to 24 bytes long: a name of any other length is no command, and one of
// a listed length is compared with the few names of that length only.
constexpr std::size_t kLongestName = 24;

// The shortest name is quit with 4 bytes, the longest trust_server_certificate with 24.
// find_command repeats both bounds, so a new lower bound has to be changed in both places.
constexpr bool lengths_in_range() {
    for (const auto& c : kCommands)
        if (c.name.size() < 4 || c.name.size() > kLongestName) return false;
    return true;
}
// Stops the build on a name outside the bounds, which find_command would refuse although it is
// listed.
static_assert(lengths_in_range());

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// Answers a pointer into the static table, valid for the whole run, or null for a name that is not
// listed. Upper and lower case differ.
const CommandSpec* find_command(std::string_view name) {
    if (name.size() < 4 || name.size() > kLongestName) return nullptr;
    for (const auto& c : kCommands)
        if (c.name.size() == name.size() && c.name == name) return &c;
    return nullptr;
}

// False means that the name is not listed: respond is not called, so the caller has to answer.
// True says only that the call was handed to the dispatcher, not that the command succeeded.
bool invoke_handler(lib::Dispatcher& dispatcher, const std::string& name, nlohmann::json args,
                    std::function<void(lib::CommandAnswer)> respond, const std::string& caller_window) {
    if (!find_command(name)) return false;
    dispatcher.invoke(name, std::move(args), std::move(respond), caller_window);
    return true;
}

}  // namespace dispatch
