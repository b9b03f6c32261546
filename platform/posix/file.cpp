/*
 * Does file work straight on POSIX descriptors and reports failures as errno-style numbers, either
 * returned or kept in error_. Opens for reading, appending and side files all pass through
 * OpenRegular, which turns away anything but a regular file. ReadFile and AppendFile own one
 * descriptor each, with -1 meaning closed, and opening again closes the earlier one first. Several
 * operations ask InjectedFault before they touch the disk and fail with its number when it is not
 * zero. Replacing or moving a file ends with SyncFolder, so that the new name reaches the disk as
 * well.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "file_errors.h"
#include "open_regular.h"
#include "side_file.h"

namespace platform {

// Returns an open descriptor the caller must close, or -1 with error set; error is left alone on
// success.
int posix::OpenRegular(const std::filesystem::path& path, int flags, mode_t mode, int& error) {
    int fd;
    do {
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before its type
        // could be checked.
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved at once, since the stat calls below may overwrite errno.
        error = errno;
        struct stat st{};
        // A FIFO without a reader refuses a writer with ENXIO, as a socket at the name does; a
        // link refused by O_NOFOLLOW gives ELOOP. Both say little, so they are named as what
        // they are.
        if ((error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) ||
            (error == ELOOP && (flags & O_NOFOLLOW) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
            error = kNotRegularFile;
        return -1;
    }
    struct stat st{};
    // The check is made on the descriptor, not the path, so it covers what was really opened even
    // if the name has changed since. A directory opens for reading without complaint and is caught
    // here as EISDIR.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
        ::close(fd);
        return -1;
    }
    // A regular file never blocks, but the descriptor should read and write as any other.
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

namespace {

// On false, errno still holds the reason and part of the data may already be written.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take less than asked: if 4 of 10 bytes go, the next round starts at byte 4
        // with 6 left.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string SystemErrorText(int e) {
    // The numbers this program defines itself, which strerror_r would not know, are looked up
    // first.
    if (const char* own = OwnErrorText(e)) return own;
    char buf[256];
    // The GNU strerror_r returns a pointer that need not be buf, so the returned pointer is used
    // and not the buffer.
    return std::string(strerror_r(e, buf, sizeof buf));
}

// ---- ReadFile ----------------------------------------------------------------------------
ReadFile::~ReadFile() { Close(); }

bool ReadFile::Open(const std::filesystem::path& path, bool sequential) {
    Close();
    if (int e = InjectedFault(FileOp::Open, path)) {
        error_ = e;
        return false;
    }
    fd_ = posix::OpenRegular(path, O_RDONLY, 0, error_);
    if (fd_ < 0) return false;
    // Only a read-ahead hint to the kernel; its result is ignored because reading works without
    // it.
    if (sequential) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// Returns the bytes read, which may be fewer than size, 0 at the end of the file, or -1 with
// error_ set.
long ReadFile::Read(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        error_ = errno;
        return -1;
    }
}

// pread leaves the file position alone, so these reads can be mixed with Read without disturbing
// its place.
long ReadFile::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        error_ = errno;
        return -1;
    }
}

// Asks the descriptor, so a rename of the path does not matter. On failure size stays untouched
// and error_ is not set.
bool ReadFile::Size(std::uint64_t& size) const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void ReadFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second Close do nothing, instead of closing a number the system may
    // have reused.
    fd_ = -1;
}

// ---- AppendFile --------------------------------------------------------------------------
AppendFile::~AppendFile() { Close(); }

// O_APPEND puts each write at the current end of the file, even if something else has written to
// it meanwhile.
bool AppendFile::OpenTruncate(const std::filesystem::path& path) {
    Close();
    error_ = InjectedFault(FileOp::Open, path);
    if (error_) return false;
    fd_ = posix::OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644, error_);
    return fd_ >= 0;
}

bool AppendFile::OpenAppend(const std::filesystem::path& path) {
    Close();
    error_ = InjectedFault(FileOp::Open, path);
    if (error_) return false;
    fd_ = posix::OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND, 0644, error_);
    return fd_ >= 0;
}

// O_EXCL makes creation and the existence check one step: a name already taken, even by a link,
// fails with EEXIST.
bool AppendFile::OpenExclusive(const std::filesystem::path& path) {
    Close();
    error_ = 0;
    if (int e = InjectedFault(FileOp::Open, path)) {
        error_ = e;
        return false;
    }
    fd_ = posix::OpenRegular(path, O_WRONLY | O_CREAT | O_EXCL, 0644, error_);
    return fd_ >= 0;
}

// Returns only after the kernel reports the data as stored; false also when no file is open.
bool AppendFile::Sync() {
    if (fd_ < 0) return false;
    int rc;
    do {
        rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool AppendFile::Write(std::string_view data) { return fd_ >= 0 && WriteAll(fd_, data.data(), data.size()); }

void AppendFile::Flush() {
    // Each write goes straight to the kernel; nothing is buffered in the process.
}

void AppendFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ---- atomic writes -----------------------------------------------------------------------
void SyncFolder(const std::filesystem::path& folder) {
    int fd;
    do {
        // A bare name such as "a.txt" has an empty parent path, which open would refuse, so the
        // current folder is used. Failures are ignored: the rename has already happened by now.
        fd = ::open((folder.empty() ? std::filesystem::path(".") : folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// rename swaps the target in one step, so a reader sees the old file or the new one, never a
// mixture. Both paths must be on one file system, or EXDEV comes back.
int ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = InjectedFault(FileOp::Rename, to)) return e;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    SyncFolder(to.parent_path());
    return 0;
}

int MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = InjectedFault(FileOp::Rename, to)) return e;
    // link + unlink never overwrites an existing target, unlike rename.
    if (::link(from.c_str(), to.c_str()) != 0) {
        int e = errno;
        // Only errors that mean a hard link is impossible here go on to the fallback; an existing
        // target gives EEXIST and returns at once.
        if (e != EPERM && e != EXDEV && e != EOPNOTSUPP && e != EMLINK) return e;
        // A file system without hard links: the kernel's no-replace rename. A check followed by
        // a plain rename would leave a window in which a file that appears is overwritten, so
        // where that rename is refused too the move fails instead.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return errno;
        SyncFolder(to.parent_path());
        return 0;
    }
    ::unlink(from.c_str());
    SyncFolder(to.parent_path());
    return 0;
}

int RemoveFile(const std::filesystem::path& path) {
    if (int e = InjectedFault(FileOp::Remove, path)) return e;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// Sets opened once the file has been created or emptied, and leaves it alone otherwise, so the
// caller should start it as false. It lets the caller tell a failed open from a failed write.
int WriteSideFile(const std::filesystem::path& side, std::string_view content, WriteOptions options, bool& opened) {
    // The side file is ours alone: a link at its name would have the content written (and the
    // truncation done) wherever the link points.
    int open_error = 0;
    int fd = posix::OpenRegular(side, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, options.secret ? 0600 : 0644, open_error);
    if (fd < 0) return open_error;
    opened = true;
    // An older file of the name keeps its mode through O_TRUNC: a secret is closed to others here.
    if (options.secret) ::fchmod(fd, 0600);
    // The fsync comes before the caller can rename the file into place; otherwise a crash could
    // leave the final name on incomplete content.
    const bool ok = WriteAll(fd, content.data(), content.size()) && ::fsync(fd) == 0;
    // Taken before close, which may change errno.
    const int e = ok ? 0 : errno;
    ::close(fd);
    return ok ? 0 : (e ? e : EIO);
}

void RemoveSideFile(const std::filesystem::path& side) { ::unlink(side.c_str()); }

// ---- status ------------------------------------------------------------------------------
int StatPath(const std::filesystem::path& path, FileStatus& out, bool no_follow) {
    out = FileStatus{};
    if (int e = InjectedFault(FileOp::Status, path)) return e;
    struct stat st{};
    struct stat lst{};
    if (::lstat(path.c_str(), &lst) != 0) return errno;
    out.is_symlink = S_ISLNK(lst.st_mode);
    if (no_follow || !out.is_symlink) {
        st = lst;
    } else if (::stat(path.c_str(), &st) != 0) {
        // A dangling link ends here with ENOENT: exists stays false, but is_symlink is already
        // true.
        return errno;
    }
    out.exists = true;
    out.is_directory = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.write_time = WindowsFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

// Lists one level without "." and "..", in whatever order the system gives. If reading breaks off,
// the entries found so far stay in out beside the error.
int ListFolder(const std::filesystem::path& folder, std::vector<DirEntry>& out) {
    out.clear();
    if (int e = InjectedFault(FileOp::List, folder)) return e;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return errno;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) break;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        DirEntry e;
        e.name = d->d_name;
        unsigned char type = d->d_type;
        // Some file systems do not fill in d_type, so the entry is looked up. Links are not
        // followed, to match what d_type reports; if the lookup fails, all three flags stay false.
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
            }
        }
        e.is_directory = type == DT_DIR;
        e.is_regular = type == DT_REG;
        e.is_symlink = type == DT_LNK;
        out.push_back(std::move(e));
    }
    int e = errno;
    ::closedir(dir);
    return e;
}

int SetFileMode(const std::filesystem::path& path, unsigned mode) {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int GetFileMode(const std::filesystem::path& path, unsigned& mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno;
    // Keeps just the permission bits: a regular file's 0100644 becomes 0644.
    mode = static_cast<unsigned>(st.st_mode & 0777);
    return 0;
}

int MakeNamedPipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0 ? 0 : errno; }

}  // namespace platform
