// The cache folder that the next session of the core uses: "CacheDirectory" of Launcher.cfg in
// the launcher folder, else the launcher folder's "cache".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_context.h"
#include "lib/result.h"

namespace session {

// The folder, created with its parents; the error of `helper_dir`, or "cannot create {}: {}".
lib::Result<std::filesystem::path> resolve_cache_dir(const lib::AppContext& app);
// The members of a Launcher.cfg text as one object, read as the core reads it (comments between
// tokens, UTF-8 throughout: common/launcher_cfg.h); nullopt when the text is not one JSON object
// followed by white space alone.
std::optional<nlohmann::json> parse_launcher_cfg(const std::string& text);

}  // namespace session
