// The game window watch: after the game has been started, a watcher thread looks for a usable
// window of the game's processes, reports through the event "game-window" {found, waited_ms}
// that it appeared (seen in two polls in a row) or that none did before the give-up time, and
// remembers it so that it can be brought to the foreground later. It is independent of the
// session core, which follows the game process on its own.
//
// Every watch and every stop starts a new generation; a watcher runs only while its own
// generation is the current one, so a newer call ends it at its next look at the counter,
// without an event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/app_context.h"
#include "platform/top_windows.h"

namespace game_window {

// The watch's waits; tests shorten them before they start a watch.
struct WatchTimings {
    int poll_period_ms = 150;          // sleep between two polls
    std::uint64_t give_up_ms = 240000;  // a poll that starts this late after the start is the last
};
WatchTimings& watch_timings();

// The outer rectangle of a usable window is at least this wide and this high.
inline constexpr int kMinimumWindowSize = 320;

// The game's executable names, lower case.
const std::vector<std::string>& game_executable_names();

// True when a process of one of the game's names runs.
bool is_game_running();

// The first top-level window, in the system's order, of one of `pids` that is shown, not
// minimised and at least kMinimumWindowSize in both directions; 0 when there is none.
platform::WindowHandle find_game_window(const std::vector<std::uint32_t>& pids);

// Starts a watcher of a new generation and forgets the window found before.
void watch_game_window(lib::AppContext& app);
// Ends every watcher (without an event) and forgets the window found.
void stop_game_window_watch();
// Brings the window that the last watch found to the foreground; nothing when there is none.
void focus_game_window();

// For the application's end: ends every watcher and waits up to `wait_ms` for their threads,
// which report to the application; true when none is left.
bool end_watches(int wait_ms);
// The watcher threads that have not ended yet.
int live_watchers();

}  // namespace game_window
