// The application's set-up, run once by the desktop layer before the event loop serves the
// page: the managed states, the move of the legacy data folder, the bookkeeping after a
// self-update, the Discord presence, the hidden main window and the tray. Only the window is
// needed; every other step is best effort.
#pragma once

#include <filesystem>

#include "lib/app_context.h"
#include "lib/result.h"

namespace setup {

// The waits of set-up; the defaults are the product's, tests shorten them.
struct SetupTimings {
    int move_attempts = 10;   // renames of one legacy entry before it is given up
    int move_retry_ms = 200;  // between two of them
};
SetupTimings& setup_timings();

// The whole set-up: the registered managed states (lib::run_setups), then the steps in order.
// Fails only when the main window cannot be made.
lib::Result<lib::Done> app_setup(lib::AppContext& app);

// The folder in which older launchers kept their files: the local data folder joined with the
// application identifier.
lib::Result<std::filesystem::path> legacy_data_folder(const lib::AppContext& app);
// Moves every entry of the legacy folder that the launcher's folder does not hold yet into it,
// then removes the legacy folder when it is empty.
void migrate_legacy_data_folder(lib::AppContext& app);
// Starts the shell's Discord presence thread unless this process has started it already; true
// when this call started it. The thread lives as long as the application's managed state.
bool start_presence(lib::AppContext& app);
// Creates the main window of the configuration, hidden, its web view keeping its profile in the
// launcher's folder.
lib::Result<lib::Done> create_main_window(lib::AppContext& app);

}  // namespace setup
