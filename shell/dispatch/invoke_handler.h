// The command handler of the main window's page: the application's complete command vocabulary,
// and the entry that hands a named call to the dispatcher.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/commands.h"

namespace dispatch {

// The names of the application's commands, every one of them; nothing else reaches the
// dispatcher from the page. How each runs (a synchronous one answers on the calling,
// user-interface, thread before the call returns; an asynchronous one on a thread of its own) is
// the kind its module registers with it, and only that.
std::span<const std::string_view> command_table();
// The row of exactly that name (byte for byte, case-sensitive), or null.
const std::string_view* find_command(std::string_view name);

// Hands a call of one of the application's commands to the dispatcher, which answers it through
// `respond` exactly once (an argument error, a missing state and a failure of the command
// included), and answers true at once. Any other name is left untouched: false, and the caller
// answers "Command " + name + " not found".
bool invoke_handler(lib::Dispatcher& dispatcher, const std::string& name, nlohmann::json args,
                    std::function<void(lib::CommandAnswer)> respond, const std::string& caller_window);

}  // namespace dispatch
