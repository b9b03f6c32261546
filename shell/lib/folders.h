// Where the application keeps its files.
#pragma once

#include <filesystem>

#include "lib/app_context.h"
#include "lib/result.h"

namespace lib {

// The folder "Korvat" in the user's local application data folder, created with its parents.
// Errors: "cannot locate the local app data folder: {}" and "cannot create {}: {}".
Result<std::filesystem::path> app_data_dir(const AppContext& app);
// The application's own version ("1.4.2").
std::string app_version(const AppContext& app);

}  // namespace lib
