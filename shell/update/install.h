// Installing a cached installer (an update or a rollback), the preconditions of an install, the
// rollback target and the status that the front end reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_context.h"
#include "lib/result.h"
#include "update/state.h"
#include "update/updater.h"

namespace update {

inline constexpr const char* kSessionRunningText =
    "a game session is running; the update installs once you leave the server";
inline constexpr const char* kOtherProcessText =
    "another Korvat process is running (a game session or a second launcher window); close it first";

lib::Result<lib::Done> check_install_preconditions(const lib::AppContext& app);
// The installed copy to go back to: "installed" when it is another version than the running
// one, else "previous"; only when the running version is newer than it.
std::optional<CachedInstaller> rollback_target(const UpdateState& state, const std::string& running_version);

// Checks the installer again, records the install as "pending", starts the installer detached
// with "/S" "/R" "/UPDATE" and asks the application to end after the restart delay. A failure
// after the record was saved takes the record back out.
lib::Result<lib::Done> install_cached(lib::AppContext& app, const Updater& updater, const CachedInstaller& installer,
                                      const std::optional<std::string>& join, bool rollback);
// Body of the thread that ends the application once the installer runs.
void restart_after_install(lib::AppContext& app);

// Runs a body on a thread that the application's end cancels and waits for (the restart, the
// start watchdog, the rollback prompt); nothing else waits for them.
void start_update_thread(lib::AppContext& app, std::function<void(const std::function<bool()>& cancelled)> body);
// For the application's ending step: cancels every update thread, waits for each (but the
// calling one) and starts none after.
void end_update_threads(lib::AppContext& app);
// Sleeps `ms` in slices; false when cancelled first.
bool sleep_unless_cancelled(int ms, const std::function<bool()>& cancelled);

lib::Result<nlohmann::ordered_json> update_status(lib::AppContext& app);

}  // namespace update
