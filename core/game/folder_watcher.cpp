/*
 * Watches a set of folders on one background thread and calls back once their changes have settled
 * or gone on for too long. Start ends any former thread, creates a fresh stop event and launches
 * Run; Stop sets the flag and signals the event, which wakes the wait in Run. The mutex guards the
 * thread handle and the event, while the flag and the thread id are atomic because the watcher
 * thread uses them without the lock. Called from the callback, Start throws and Stop only asks.
 */
#include "game/folder_watcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "game/process_list.h"
#include "platform/folder_watch.h"
#include "base/end.h"
#include "base/log.h"
#include "base/timings.h"

namespace FolderWatcher {
namespace {

// The Windows wait takes at most 64 handles, the stop event among them; the POSIX watch keeps
// the same limit so that both behave alike.
constexpr std::size_t kMostFolders = 63;

struct WatcherState {
    std::mutex lock;
    std::atomic<bool> stop{false};
    // The running thread holds its own reference, so dropping this one cannot destroy an event
    // that is still being waited on.
    std::shared_ptr<platform::StopEvent> stop_event;
    std::thread thread;
    std::atomic<std::thread::id> thread_id{};
};

WatcherState& State() {
    static WatcherState state;
    return state;
}

// A default id matches no running thread, so this is false for every caller while no watcher runs.
bool OnWatcherThread() {
    return State().thread_id.load() == std::this_thread::get_id();
}

// Takes the running thread out of the state after asking it to end; the caller joins it
// without the lock, so a callback that is running can finish.
std::thread AskToEnd(WatcherState& s) {
    // The flag goes first, so a thread woken by the event already finds it set.
    s.stop.store(true);
    if (s.stop_event) s.stop_event->Signal();
    return std::move(s.thread);
}

// Expects the lock held and returns with it held. A thread that has finished on its own, or was
// asked to end from its callback, stays joinable and is collected here.
void EndRunning(std::unique_lock<std::mutex>& held) {
    WatcherState& s = State();
    if (s.thread.joinable()) {
        std::thread running = AskToEnd(s);
        held.unlock();
        running.join();
        held.lock();
    }
    s.stop_event.reset();
}

// Keeps a failing callback from ending the watch: an exception let through would reach the
// handlers in Run, outside its loop.
void Notify(const ChangeCallback& callback, const std::atomic<bool>& stop) {
    try {
        callback(stop);
    } catch (const std::exception& e) {
        Log::Debug(std::string("(Watcher) the change callback failed: ") + e.what());
    } catch (...) {
        Log::Debug("(Watcher) the change callback failed");
    }
}

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// Existence is not checked here; Run skips the folders that are absent.
std::vector<std::filesystem::path> BuildFolderList(const std::filesystem::path& base) {
    return {base / "content", base / "scripts", base / "lua", base / "ui"};
}

void Start(const std::vector<std::filesystem::path>& folders, ChangeCallback callback) {
    // Going on would make the thread join itself in EndRunning.
    if (OnWatcherThread())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "the folder watcher cannot be restarted from its own callback");
    WatcherState& s = State();
    std::unique_lock<std::mutex> held(s.lock);
    EndRunning(held);

    // Cleared only after the former thread has been joined; any earlier, that thread could miss
    // its request to end.
    s.stop.store(false);
    auto event = std::make_shared<platform::StopEvent>();
    int error = 0;
    if (!event->Create(error)) {
        Log::Debug("(Watcher) could not create the stop event, error " + std::to_string(error));
        return;
    }
    s.stop_event = event;
    // std::thread raises std::system_error when no thread can be made; the state then holds no
    // thread, so a later Start or Stop finds it clean.
    s.thread = std::thread([copy = folders, cb = std::move(callback), event]() mutable {
        // Set before Run, so that Start and Stop recognise a call made from the callback.
        State().thread_id.store(std::this_thread::get_id());
        Run(std::move(copy), std::move(cb), event);
        // Cleared because the system may give the same id to a later, unrelated thread.
        State().thread_id.store(std::thread::id{});
    });
}

void Stop() {
    WatcherState& s = State();
    std::unique_lock<std::mutex> held(s.lock);
    if (OnWatcherThread()) {
        // From the callback: ask the thread to end and leave it for the next Start or Stop.
        s.stop.store(true);
        if (s.stop_event) s.stop_event->Signal();
        return;
    }
    EndRunning(held);
}

// Body of the watcher thread. It returns on a stop request, the end of the run, a failed wait or
// when no folder could be subscribed. A change still pending at that moment is not reported.
void Run(std::vector<std::filesystem::path> folders, ChangeCallback callback,
         std::shared_ptr<platform::StopEvent> stop_event) {
    const std::atomic<bool>& stop = State().stop;
    try {
        platform::FolderWatch watch;
        for (const auto& folder : folders) {
            std::error_code ec;
            // With the error code, a missing or unreadable folder is skipped instead of throwing,
            // and it does not count toward the limit.
            if (!std::filesystem::is_directory(folder, ec)) continue;
            if (watch.subscribed() >= kMostFolders) break;
            int error = 0;
            if (!watch.Subscribe(folder, error))
                Log::Debug("(Watcher) could not subscribe to " + PathText(folder) + ", error " +
                           std::to_string(error));
        }
        if (watch.subscribed() == 0) {
            Log::Warn("Could not watch the game folder for changes during this session");
            return;
        }
        Log::Debug("(Watcher) watching " + std::to_string(watch.subscribed()) + " folders for changes");

        const Core::Timings& t = Core::GetTimings();
        bool pending = false;
        Clock::time_point last{}, burst_began{};
        for (;;) {
            if (stop.load() || Core::HasEnded()) break;
            int slice = t.poll_slice_ms;
            // While a change is pending, the wait is cut to what remains of the quiet time. With
            // 500 ms of quiet and 450 ms gone it is at most 50 ms, and 0 once the time has passed.
            if (pending) slice = static_cast<int>(std::clamp<long long>(t.watcher_quiet_ms - MsSince(last), 0, slice));
            platform::WatchNotices notices;
            int error = 0;
            const platform::WatchWait result = watch.Wait(*stop_event, slice, notices, error);
            if (result == platform::WatchWait::Stopped || stop.load()) break;
            if (result == platform::WatchWait::TimedOut) {
                // A time-out alone does not prove quiet, since one slice may be shorter than the
                // quiet time.
                if (pending && MsSince(last) >= t.watcher_quiet_ms) {
                    pending = false;
                    Notify(callback, stop);
                }
                continue;
            }
            if (result == platform::WatchWait::Failed) {
                Log::Debug("(Watcher) wait failed, error " + std::to_string(error));
                break;
            }
            for (int i = 0; i < notices.subscriptions_ended; ++i)
                Log::Debug("(Watcher) a folder subscription ended, error " + std::to_string(notices.ended_error));
            if (!notices.changed) continue;
            last = Clock::now();
            if (!pending) burst_began = last;
            // Each change restarts the quiet time, so steady changes would postpone the callback
            // forever without this limit. With 500 ms of quiet, a 2000 ms limit and a change every
            // 300 ms, the callback runs at the change 2100 ms after the first, and the next change
            // begins a new burst.
            if (last - burst_began >= std::chrono::milliseconds(t.watcher_burst_ms)) {
                pending = false;
                Notify(callback, stop);
            } else {
                pending = true;
            }
        }
        watch.Close();
        Log::Debug("(Watcher) stopped watching");
    } catch (const std::exception& e) {
        Log::Debug(std::string("(Watcher) the watch failed: ") + e.what());
    } catch (...) {
        Log::Debug("(Watcher) the watch failed");
    }
}

}  // namespace FolderWatcher
