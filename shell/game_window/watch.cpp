#include "game_window/watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "lib/interface_log.h"
#include "lib/processes.h"

namespace game_window {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> game_window_generation{0};
std::atomic<platform::WindowHandle> found_game_window{0};
std::atomic<int> live_watcher_count{0};
// Orders a watcher's result against a newer watch or a stop. Without it a watcher whose poll was
// under way when the stop came would still remember its window and report it after the stop had
// answered, so that a stopped watch could end with "found" and a focus would still reach the
// window. Held only for the counter and the handle, never across a poll or an emission.
std::mutex result_mutex;

// A new generation: every older watcher ends without an event, and the window found is
// forgotten. The generation's number.
std::uint64_t next_generation() {
    std::lock_guard<std::mutex> lock(result_mutex);
    found_game_window.store(0);
    return ++game_window_generation;
}

// The watcher's result, taken only while its generation is the current one; false when a newer
// watch or a stop came first (the watcher then ends without an event).
bool take_result(std::uint64_t generation, platform::WindowHandle window) {
    std::lock_guard<std::mutex> lock(result_mutex);
    if (game_window_generation.load() != generation) return false;
    if (window != 0) found_game_window.store(window);
    return true;
}

// The longest sleep between two looks at the generation, so that a superseded watcher ends
// soon even when the poll period is long.
constexpr int kSleepSliceMs = 50;

bool is_current(std::uint64_t generation) { return game_window_generation.load() == generation; }

// Sleeps one poll period in slices; false when the watcher's generation has passed.
bool sleep_poll_period(std::uint64_t generation, int period_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(period_ms);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (!is_current(generation)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kSleepSliceMs)));
    }
    return is_current(generation);
}

bool usable(const platform::TopWindow& window, const std::vector<std::uint32_t>& pids) {
    return std::find(pids.begin(), pids.end(), window.pid) != pids.end() && window.visible && !window.minimised &&
           window.has_rect && window.right - window.left >= kMinimumWindowSize &&
           window.bottom - window.top >= kMinimumWindowSize;
}

void emit_game_window(lib::AppContext& app, bool found, std::uint64_t waited_ms) {
    nlohmann::ordered_json payload;
    payload["found"] = found;
    payload["waited_ms"] = waited_ms;
    (void)app.emit("game-window", payload);  // a failed emission is not the watch's concern
}

void game_window_watch(lib::AppContext& app, std::uint64_t generation, WatchTimings timings) {
    const auto start = Clock::now();
    if (!is_current(generation)) return;
    bool seen_before = false;
    for (;;) {
        const auto elapsed =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        const auto pids = lib::find_processes(game_executable_names());
        const platform::WindowHandle window = pids.empty() ? 0 : find_game_window(pids);
        if (window != 0 && seen_before) {
            if (take_result(generation, window)) emit_game_window(app, true, elapsed);
            return;
        }
        if (elapsed >= timings.give_up_ms) {
            if (take_result(generation, 0)) emit_game_window(app, false, elapsed);
            return;
        }
        seen_before = window != 0;
        if (!sleep_poll_period(generation, timings.poll_period_ms)) return;
    }
}

}  // namespace

WatchTimings& watch_timings() {
    static WatchTimings timings;
    return timings;
}

const std::vector<std::string>& game_executable_names() {
    static const std::vector<std::string> names = {"beamng.drive.x64.exe", "beamng.drive.exe"};
    return names;
}

bool is_game_running() { return !lib::find_processes(game_executable_names()).empty(); }

platform::WindowHandle find_game_window(const std::vector<std::uint32_t>& pids) {
    for (const auto& window : platform::ListTopWindows())
        if (usable(window, pids)) return window.handle;
    return 0;
}

void watch_game_window(lib::AppContext& app) {
    const std::uint64_t generation = next_generation();
    const WatchTimings timings = watch_timings();
    ++live_watcher_count;
    try {
        std::thread([&app, generation, timings] {
            try {
                game_window_watch(app, generation, timings);
            } catch (const std::exception& e) {
                lib::append_interface_log(std::string("[game-window] the watch failed: ") + e.what());
            } catch (...) {
                lib::append_interface_log("[game-window] the watch failed");
            }
            --live_watcher_count;
        }).detach();
    } catch (const std::exception& e) {
        // The counter has moved on and nothing is remembered, so no older watcher goes on either;
        // the front end hears nothing more of this watch.
        --live_watcher_count;
        lib::append_interface_log(std::string("[game-window] cannot start the watch: ") + e.what());
    }
}

void stop_game_window_watch() { (void)next_generation(); }

void focus_game_window() {
    // Not checked first: a window that has closed since is only a request that does nothing.
    if (const platform::WindowHandle window = found_game_window.load()) (void)platform::BringToForeground(window);
}

bool end_watches(int wait_ms) {
    stop_game_window_watch();
    const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (live_watcher_count.load() > 0) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int live_watchers() { return live_watcher_count.load(); }

}  // namespace game_window
