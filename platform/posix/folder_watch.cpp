#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <system_error>
#include <vector>

namespace platform {

StopEvent::~StopEvent() { Close(); }

bool StopEvent::Create(int& error) {
    Close();
    // An eventfd whose counter is never read back stays readable once written: the manual
    // reset that the watcher's wait relies on.
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
        error = errno;
        return false;
    }
    return true;
}

void StopEvent::Signal() {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never after one write) or EAGAIN still leaves the event readable.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void StopEvent::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// What the Windows filter asks for: names of files and folders, sizes and write times.
constexpr std::uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_CLOSE_WRITE | IN_ONLYDIR;
constexpr std::uint32_t kRootMask = kTreeMask | IN_DELETE_SELF | IN_MOVE_SELF;

struct WatchEntry {
    std::size_t subscription = 0;
    bool root = false;
    std::filesystem::path folder;
};

}  // namespace

struct FolderWatch::Impl {
    int fd = -1;
    std::vector<std::filesystem::path> roots;
    std::vector<bool> ended;
    std::map<int, WatchEntry> watches;

    bool EnsureOpen(int& error) {
        if (fd >= 0) return true;
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return false;
        }
        return true;
    }

    // Watches every folder of the tree below `folder` (not `folder` itself); folders that cannot
    // be read or watched are left out, as a Windows subtree watch passes over them silently.
    void AddTree(std::size_t subscription, const std::filesystem::path& folder) {
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(
            folder, std::filesystem::directory_options::skip_permission_denied, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            AddOne(subscription, it->path(), false);
        }
    }

    int AddOne(std::size_t subscription, const std::filesystem::path& folder, bool root) {
        const int wd = ::inotify_add_watch(fd, folder.c_str(), root ? kRootMask : (kTreeMask | IN_DONT_FOLLOW));
        if (wd < 0) return -1;
        auto [at, fresh] = watches.try_emplace(wd, WatchEntry{subscription, root, folder});
        // The same folder seen again (an overlapping tree, a rescan): the first owner keeps it,
        // but a root always stays marked as one.
        if (!fresh && root) at->second.root = true;
        return wd;
    }

    void Rescan() {
        for (std::size_t i = 0; i < roots.size(); ++i)
            if (!ended[i]) AddTree(i, roots[i]);
    }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() { Close(); }

bool FolderWatch::Subscribe(const std::filesystem::path& folder, int& error) {
    if (!impl_->EnsureOpen(error)) return false;
    const std::size_t index = impl_->roots.size();
    if (impl_->AddOne(index, folder, true) < 0) {
        error = errno;
        return false;
    }
    impl_->roots.push_back(folder);
    impl_->ended.push_back(false);
    impl_->AddTree(index, folder);
    return true;
}

std::size_t FolderWatch::subscribed() const { return impl_->roots.size(); }

WatchWait FolderWatch::Wait(const StopEvent& stop, int timeout_ms, WatchNotices& notices, int& error) {
    notices = WatchNotices{};
    pollfd fds[2] = {{stop.native(), POLLIN, 0}, {impl_->fd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout_ms < 0 ? 0 : timeout_ms);
    if (rc < 0) {
        if (errno == EINTR) return WatchWait::TimedOut;
        error = errno;
        return WatchWait::Failed;
    }
    if (fds[0].revents != 0) return WatchWait::Stopped;
    if (rc == 0) return WatchWait::TimedOut;
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
        error = EBADF;
        return WatchWait::Failed;
    }

    alignas(inotify_event) char buffer[32768];
    bool rescan = false;
    for (;;) {
        const ssize_t n = ::read(impl_->fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            error = errno;
            return WatchWait::Failed;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                // Lost events may hide new folders: look for them again.
                notices.changed = true;
                rescan = true;
                continue;
            }
            auto found = impl_->watches.find(event->wd);
            if (found == impl_->watches.end()) continue;
            const WatchEntry entry = found->second;
            if ((event->mask & IN_IGNORED) != 0) {
                impl_->watches.erase(found);
                if (entry.root && !impl_->ended[entry.subscription]) {
                    impl_->ended[entry.subscription] = true;
                    ++notices.subscriptions_ended;
                    notices.ended_error = ENOENT;
                }
                continue;
            }
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                if (entry.root) {
                    // A moved root still has its watch; end it as a removed one would end.
                    ::inotify_rm_watch(impl_->fd, event->wd);
                }
                continue;
            }
            notices.changed = true;
            if ((event->mask & IN_ISDIR) != 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 && event->len > 0) {
                const std::filesystem::path created = entry.folder / event->name;
                impl_->AddOne(entry.subscription, created, false);
                impl_->AddTree(entry.subscription, created);
            }
        }
    }
    if (rescan) impl_->Rescan();
    return WatchWait::Notified;
}

void FolderWatch::Close() {
    if (impl_->fd >= 0) ::close(impl_->fd);
    impl_->fd = -1;
    impl_->watches.clear();
    impl_->roots.clear();
    impl_->ended.clear();
}

}  // namespace platform
