// Stand-in of the shell's dispatcher entry for the desktop layer's test build.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/commands.h"

namespace dispatch {

bool invoke_handler(lib::Dispatcher& dispatcher, const std::string& name, nlohmann::json args,
                    std::function<void(lib::CommandAnswer)> respond, const std::string& caller_window);

}  // namespace dispatch
