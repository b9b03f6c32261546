// mod_ensure: brings the launcher's client mod in the game's user folder up to date from the
// directory's signed release, keeps an installed one when the directory cannot help, and leaves
// an unpacked developer copy alone.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/app_context.h"
#include "lib/result.h"
#include "modinstall/mod_result.h"
#include "modinstall/release.h"

namespace modinstall {

// One install at a time in the process; mod_status does not take it.
std::mutex& install_lock();

// The directory's host in ASCII lower case (the mod may be downloaded from it); none when the
// base address has none.
std::optional<std::string> directory_host(const std::string& base_url);

lib::Result<ModResult> ensure(lib::AppContext& app, const std::optional<std::string>& game_dir,
                              const std::optional<std::string>& channel, std::stop_token stop = {});

// Downloads, verifies and puts the release in place of the archive.
lib::Result<ModResult> install_release(lib::AppContext& app, const ModRelease& release, const std::string& channel,
                                       const std::string& base_url, const std::filesystem::path& archive,
                                       bool had_archive, std::stop_token stop);

}  // namespace modinstall
