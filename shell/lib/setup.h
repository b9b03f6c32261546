// Set-up steps that modules add from their own files (registering their managed state, for
// instance), run once by the program before the first command: the desktop program's start and
// korvat-testkit-shell both call run_setups.
//   static lib::SetupRegistration reg{"directory", [](lib::AppContext& app) { ... }};
#pragma once

#include <functional>

#include "lib/app_context.h"

namespace lib {

struct SetupRegistration {
    SetupRegistration(const char* name, std::function<void(AppContext&)> step);
};

// Runs every registered step, in the order of their names.
void run_setups(AppContext& app);

}  // namespace lib
