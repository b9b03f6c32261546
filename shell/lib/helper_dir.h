// The launcher folder that the shell shares with the session core: Launcher.cfg, the core's
// logs and, by default, the cache folder live in it.
#pragma once

#include <filesystem>

#include "lib/app_context.h"
#include "lib/result.h"

namespace lib {

// `app_data_dir` joined with "helper", created with its parents on every call. Errors: those of
// `app_data_dir` unchanged, and "cannot create {}: {}".
Result<std::filesystem::path> helper_dir(const AppContext& app);
// Creates `folder` with every missing parent; "cannot create {}: {}" when that fails.
Result<Done> create_folder(const std::filesystem::path& folder);

}  // namespace lib
