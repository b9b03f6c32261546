// Change notifications over whole folder trees, for the game bridge's folder watcher.
// Windows keeps one ReadDirectoryChangesW subscription per folder (subtree included); POSIX
// keeps one inotify instance with a watch on every folder of each tree, adds watches for
// folders that appear later, and counts a queue overflow as a change like any other. Only the
// fact of a change is reported, never which file changed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace platform {

// A manual-reset event, created not signalled: once signalled it stays signalled. Signal is
// safe from any thread.
class StopEvent {
public:
    StopEvent() = default;
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    // False with the system error code when the event cannot be made.
    bool Create(int& error);
    void Signal();
    bool is_open() const { return fd_ >= 0; }
    int native() const { return fd_; }
    void Close();

private:
    int fd_ = -1;
};

// What one wait saw: changes, and subscriptions that ended (their root was removed or became
// unreachable; such a folder stays silent from then on).
struct WatchNotices {
    bool changed = false;
    int subscriptions_ended = 0;
    int ended_error = 0;  // the system error code that stands for the end
};

enum class WatchWait { Notified, Stopped, TimedOut, Failed };

class FolderWatch {
public:
    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Subscribes to `folder` and every folder below it (links inside the tree are not
    // followed). False with the system error code.
    bool Subscribe(const std::filesystem::path& folder, int& error);
    std::size_t subscribed() const;
    // Waits up to timeout_ms (0: only looks) for a change in any subscription or for the stop
    // event; on Failed `error` holds the system error code.
    WatchWait Wait(const StopEvent& stop, int timeout_ms, WatchNotices& notices, int& error);
    // Ends every subscription.
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
