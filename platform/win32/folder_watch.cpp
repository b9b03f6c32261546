/*
 * Watches folder trees through overlapped directory reads, one per subscription, each signalling
 * its own event. Subscribe starts a read, and Wait blocks on the stop event together with the
 * events of subscriptions still live, collects what completed and starts the next read. A
 * subscription whose read fails is marked ended and left out of later waits, but stays in the list
 * until Close. Errors here are Windows codes, not errno values.
 */
#include "platform/folder_watch.h"

#include <vector>

#include "wide.h"

namespace platform {

StopEvent::~StopEvent() { Close(); }

bool StopEvent::Create(int& error) {
    Close();
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset, not signalled
    if (!h) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    fd_ = win32::HandleToSlot(h);
    return true;
}

// The event is manual-reset and nothing here resets it, so one signal ends the current wait and
// later ones too, until Create makes a new event.
void StopEvent::Signal() {
    if (fd_ >= 0) ::SetEvent(win32::SlotToHandle(fd_));
}

void StopEvent::Close() {
    if (fd_ >= 0) ::CloseHandle(win32::SlotToHandle(fd_));
    fd_ = -1;
}

namespace {

constexpr DWORD kBufferBytes = 32768;
// Names of files and folders, sizes and write times: what changes when a mod is added,
// replaced or removed.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE;
// One wait takes at most 64 handles: the stop event and 63 subscriptions.
constexpr std::size_t kMaxSubscriptions = MAXIMUM_WAIT_OBJECTS - 1;

// Owns both handles and the memory the system writes to while a read is pending. When ended is
// true, no read is outstanding.
struct Subscription {
    HANDLE folder = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    std::vector<unsigned char> buffer;  // DWORD-aligned, as the call requires
    bool ended = false;

    // Call only when no read is pending, since the event, the OVERLAPPED and the buffer are
    // reused. The TRUE argument includes subfolders.
    bool Arm() {
        ::ResetEvent(event);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        return ::ReadDirectoryChangesW(folder, buffer.data(), kBufferBytes, TRUE, kFilter, nullptr, &overlapped,
                                       nullptr) != 0;
    }
    void Close() {
        if (folder != INVALID_HANDLE_VALUE) {
            if (!ended) {
                ::CancelIoEx(folder, &overlapped);
                DWORD ignored = 0;
                ::GetOverlappedResult(folder, &overlapped, &ignored, TRUE);  // the buffer must outlive the I/O
            }
            ::CloseHandle(folder);
        }
        if (event) ::CloseHandle(event);
        folder = INVALID_HANDLE_VALUE;
        event = nullptr;
    }
};

}  // namespace

struct FolderWatch::Impl {
    // Held by pointer so that a growing vector never moves an OVERLAPPED that a pending read still
    // uses.
    std::vector<std::unique_ptr<Subscription>> subscriptions;
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() { Close(); }

bool FolderWatch::Subscribe(const std::filesystem::path& folder, int& error) {
    // With 63 subscriptions and the stop event a wait is at its limit of 64, so the next one is
    // refused.
    if (impl_->subscriptions.size() >= kMaxSubscriptions) {
        error = ERROR_TOO_MANY_OPEN_FILES;
        return false;
    }
    auto s = std::make_unique<Subscription>();
    s->buffer.resize(kBufferBytes);
    s->folder = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (s->folder == INVALID_HANDLE_VALUE) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    s->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!s->event || !s->Arm()) {
        error = static_cast<int>(::GetLastError());
        // No read was started, so Close must not cancel or wait for one; the error is taken first
        // because closing may overwrite it.
        s->ended = true;
        s->Close();
        return false;
    }
    impl_->subscriptions.push_back(std::move(s));
    return true;
}

// Ended subscriptions still count, here and towards the limit.
std::size_t FolderWatch::subscribed() const { return impl_->subscriptions.size(); }

WatchWait FolderWatch::Wait(const StopEvent& stop, int timeout_ms, WatchNotices& notices, int& error) {
    notices = WatchNotices{};
    // The stop event goes first: the wait reports the lowest signalled index, so a stop wins over
    // folder changes that arrive together with it.
    std::vector<HANDLE> handles{win32::SlotToHandle(stop.native())};
    for (const auto& s : impl_->subscriptions)
        if (!s->ended) handles.push_back(s->event);
    // A negative timeout polls once instead of waiting forever.
    const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                             timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
    if (r == WAIT_TIMEOUT) return WatchWait::TimedOut;
    if (r == WAIT_FAILED) {
        error = static_cast<int>(::GetLastError());
        return WatchWait::Failed;
    }
    if (r == WAIT_OBJECT_0) return WatchWait::Stopped;
    // Every subscription that has something, not only the first one the wait named.
    for (auto& s : impl_->subscriptions) {
        if (s->ended || ::WaitForSingleObject(s->event, 0) != WAIT_OBJECT_0) continue;
        DWORD bytes = 0;
        if (!::GetOverlappedResult(s->folder, &s->overlapped, &bytes, FALSE)) {
            // The folder went away or became unreachable: this subscription is silent now.
            s->ended = true;
            ++notices.subscriptions_ended;
            notices.ended_error = static_cast<int>(::GetLastError());
            continue;
        }
        // No bytes means the buffer overflowed: changes were lost, which is a change too.
        notices.changed = true;
        if (!s->Arm()) {
            s->ended = true;
            ++notices.subscriptions_ended;
            notices.ended_error = static_cast<int>(::GetLastError());
        }
    }
    return WatchWait::Notified;
}

// Each pending read is finished before clear() frees its buffer. The object can take new
// subscriptions afterwards.
void FolderWatch::Close() {
    for (auto& s : impl_->subscriptions) s->Close();
    impl_->subscriptions.clear();
}

}  // namespace platform
