// The parts of the file layer that need no system call of their own.
#include "platform/file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "file_errors.h"
#include "side_file.h"

namespace platform {
namespace {

std::mutex g_hook_mutex;
FaultHook g_hook;

}  // namespace

void SetFaultHook(FaultHook hook) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hook = std::move(hook);
}

int InjectedFault(FileOp op, const std::filesystem::path& path) {
    // Called outside the lock: a hook that waits (for a stop, say) must not hold up the file
    // operations of every other thread.
    FaultHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        if (!g_hook) return 0;
        hook = g_hook;
    }
    return hook(op, path);
}

const char* OwnErrorText(int error) {
    switch (error) {
        case kNotRegularFile: return "not a regular file (a pipe, a device, a socket or a link to one)";
        case kFileTooLarge: return "larger than a file of its kind can be";
        default: return nullptr;
    }
}

ReadFile::ReadFile(ReadFile&& o) noexcept : fd_(o.fd_), error_(o.error_) { o.fd_ = -1; }
ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        error_ = o.error_;
        o.fd_ = -1;
    }
    return *this;
}

bool ReadWholeFile(const std::filesystem::path& path, std::string& content, int* error) {
    content.clear();
    ReadFile f;
    if (!f.Open(path)) {
        if (error) *error = f.error();
        return false;
    }
    char buf[65536];
    for (;;) {
        long n = f.Read(buf, sizeof buf);
        if (n < 0) {
            if (error) *error = f.error();
            return false;
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

int ReadRegularFile(const std::filesystem::path& path, std::uint64_t max_bytes, std::string& content) {
    content.clear();
    ReadFile f;
    if (!f.Open(path)) return f.error();
    std::uint64_t size = 0;
    if (f.Size(size) && size > max_bytes) return kFileTooLarge;
    // The size is only a hint: the file may grow while it is read, and some (those of /proc)
    // say 0. One byte past the cap is what tells a file that is too long.
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, max_bytes)));
    char buf[65536];
    for (;;) {
        const std::uint64_t left = max_bytes - content.size();
        const std::size_t want = left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1;
        const long n = f.Read(buf, want);
        if (n < 0) {
            content.clear();
            return f.error();
        }
        if (n == 0) return 0;
        if (static_cast<std::uint64_t>(n) > left) {
            content.clear();
            content.shrink_to_fit();
            return kFileTooLarge;
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
}

void AppendToFileOnce(const std::filesystem::path& path, std::string_view data) {
    AppendFile f;
    if (f.OpenAppend(path)) f.Write(data);
}

std::filesystem::path SideFileName(const std::filesystem::path& target) {
    static std::atomic<unsigned long> counter{0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch()).count();
    std::filesystem::path side = target;
    side += ".korvat-tmp-" + std::to_string(ns) + "-" + std::to_string(counter.fetch_add(1));
    return side;
}

int WriteFileVia(const std::filesystem::path& side, const std::filesystem::path& target, std::string_view content,
                 WriteOptions options) {
    if (int e = InjectedFault(FileOp::Write, target)) return e;
    // The target is only ever replaced whole: a write cut off leaves the old file and no side
    // file, a failed move leaves the old file too.
    bool opened = false;
    if (int e = WriteSideFile(side, content, options, opened)) {
        if (opened) RemoveSideFile(side);
        return e;
    }
    if (int e = ReplaceFile(side, target)) {
        RemoveSideFile(side);
        return e;
    }
    return 0;
}

int WriteFileAtomically(const std::filesystem::path& target, std::string_view content, WriteOptions options) {
    return WriteFileVia(SideFileName(target), target, content, options);
}

std::uint64_t WindowsFileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    // 11644473600 s lie between 1601-01-01 and 1970-01-01.
    constexpr std::int64_t kEpochDelta = 11644473600LL;
    std::int64_t t = (seconds + kEpochDelta) * 10000000LL + nanoseconds / 100;
    return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

}  // namespace platform
