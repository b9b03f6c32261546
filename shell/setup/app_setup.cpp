/*
 * Prepares the application at start: the registered set-ups run first, then a series of steps of
 * which only the main window's creation can make the result a failure. The legacy folder is moved
 * before the window is made, because the window receives the same data folder and an entry created
 * there first would keep the older one from moving. The presence thread is handed to the
 * application's managed state, which then owns it.
 */
#include "setup/app_setup.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "config/app_config.h"
#include "discord/shell_presence.h"
#include "entry/entry.h"
#include "lib/folders.h"
#include "lib/interface_log.h"
#include "lib/setup.h"
#include "platform/file.h"
#include "tray/tray.h"
#include "update/start_confirmation.h"

namespace setup {
namespace {

std::atomic<bool> g_presence_started{false};

// The presence thread as managed state, so that it ends with the application.
struct PresenceHolder {
    discord::PresenceThread thread;
};

// A symbolic link counts as present even when its target is missing. Any error counts as absent,
// which is harmless because MoveNoReplace still refuses to overwrite.
bool exists_no_follow(const std::filesystem::path& path) {
    platform::FileStatus status;
    return platform::StatPath(path, status, /*no_follow=*/true) == 0;
}

void move_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
    const SetupTimings t = setup_timings();
    int error = 0;
    // Every error is retried. With the defaults, an entry that stays stuck costs 10 attempts and 9
    // sleeps of 200 ms, so 1.8 seconds of sleep during set-up.
    for (int attempt = 1; attempt <= t.move_attempts; ++attempt) {
        if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(t.move_retry_ms));
        // Never over an entry that appeared meanwhile: the launcher's own file wins.
        error = platform::MoveNoReplace(from, to);
        if (error == 0) return;
    }
    lib::append_interface_log("could not move " + from.string() + " to " + to.string() + ": " +
                              platform::SystemErrorText(error));
}

// A step that set-up can do without: whatever escapes it is logged and set-up goes on.
template <class Step>
void best_effort(const char* what, Step step) {
    try {
        step();
    } catch (const std::exception& e) {
        lib::append_interface_log(std::string("[setup] ") + what + " failed: " + e.what());
    } catch (...) {
        lib::append_interface_log(std::string("[setup] ") + what + " failed");
    }
}

}  // namespace

SetupTimings& setup_timings() {
    static SetupTimings timings;
    return timings;
}

lib::Result<std::filesystem::path> legacy_data_folder(const lib::AppContext& app) {
    auto local = app.local_data_dir();
    if (!local) return lib::fail(local.error());
    return local.value() / std::string(config::kIdentifier);
}

void migrate_legacy_data_folder(lib::AppContext& app) {
    auto legacy = legacy_data_folder(app);
    if (!legacy) return;
    auto own = lib::app_data_dir(app);
    if (!own) return;
    // With equal paths there is nothing to move, and the remove at the end would delete the
    // launcher's own folder if it were empty.
    if (legacy.value().lexically_normal() == own.value().lexically_normal()) return;
    std::vector<platform::DirEntry> entries;
    if (platform::ListFolder(legacy.value(), entries) != 0) return;
    for (const auto& entry : entries) {
        const auto from = legacy.value() / entry.name;
        const auto to = own.value() / entry.name;
        // Only top-level names are compared and folders are not merged: if both sides hold "logs",
        // the old one stays whole and the legacy folder remains.
        if (exists_no_follow(to)) continue;
        move_entry(from, to);
    }
    std::error_code ignored;
    std::filesystem::remove(legacy.value(), ignored);  // fails while anything is left in it
}

bool start_presence(lib::AppContext& app) {
    // The exchange tests and sets in one step, so of two simultaneous calls only one goes on. The
    // mark stays set after a failure below, so later calls return false without another try.
    if (g_presence_started.exchange(true)) return false;
    try {
        app.managed().manage(std::make_shared<PresenceHolder>());
        return true;
    } catch (const std::exception& e) {
        lib::append_interface_log(std::string("[discord] could not start the presence thread: ") + e.what());
        return false;
    }
}

lib::Result<lib::Done> create_main_window(lib::AppContext& app) {
    const lib::WindowSettings* settings = config::find_window(config::kMainWindowLabel);
    if (!settings) return lib::fail(std::string("the built-in configuration has no window labelled main"));
    lib::WindowTable* windows = app.windows();
    if (!windows) return lib::fail(std::string("this application has no windows to make the main window with"));
    auto data_dir = lib::app_data_dir(app);
    if (!data_dir) return lib::fail(data_dir.error());
    auto made = windows->create(*settings, data_dir.value());
    if (!made) return lib::fail(made.error());
    return lib::Done{};
}

lib::Result<lib::Done> app_setup(lib::AppContext& app) {
    // This call stands outside best_effort, so an exception from it leaves app_setup.
    lib::run_setups(app);
    best_effort("the note of a start without a link", [&] { entry::note_start_without_link(app); });
    best_effort("the legacy data folder's move", [&] { migrate_legacy_data_folder(app); });
    best_effort("the count of the start after an update", [&] { update::record_update_start(app); });
    best_effort("the presence start", [&] { start_presence(app); });
    // A failure ends set-up before the tray is built, whose menu would offer to reveal a window
    // that does not exist.
    if (auto window = create_main_window(app); !window) return window;
    best_effort("the tray", [&] { tray::build_tray(app); });
    return lib::Done{};
}

}  // namespace setup
