// The folder watcher: one background thread that waits on change notifications of a list of
// folders (each with all its subfolders) and calls a callback once a burst of changes has
// settled. It never says which file changed. One watcher per process; starting it again
// replaces the running one.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace platform {
class StopEvent;
}

namespace FolderWatcher {

// Runs on the watcher thread; it may look at the stop flag to return at once while the watcher
// is being stopped.
using ChangeCallback = std::function<void(const std::atomic<bool>& stop)>;

// The folders of a game installation worth watching: base/content, scripts, lua and ui.
std::vector<std::filesystem::path> BuildFolderList(const std::filesystem::path& base);

// Stops a running watcher (waiting for its thread), then watches `folders` (missing ones are
// allowed). Raises std::system_error when the thread cannot be started, and
// resource_deadlock_would_occur when called from the change callback.
void Start(const std::vector<std::filesystem::path>& folders, ChangeCallback callback);
// Ends the watcher and waits for its thread; nothing when none runs. Called from the change
// callback it only asks the thread to end (a thread cannot wait for itself); the next Start or
// Stop on another thread collects it.
void Stop();

// The watcher thread's body.
void Run(std::vector<std::filesystem::path> folders, ChangeCallback callback,
         std::shared_ptr<platform::StopEvent> stop_event);

}  // namespace FolderWatcher
