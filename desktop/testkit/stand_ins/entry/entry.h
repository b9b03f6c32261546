// Stand-in of the shell's program entry steps for the desktop layer's test build.
#pragma once

#include <string>
#include <vector>

#include "lib/app_context.h"

namespace entry {

void remove_legacy_directory_url();
void on_second_instance(lib::AppContext& app, const std::vector<std::string>& args, const std::string& cwd);
void reveal_main_window(lib::AppContext& app);

}  // namespace entry
