/*
 * Writes a file through one descriptor held in fd_, where -1 means closed. Open creates the file
 * and truncates it or appends to it, and Write, Size and Sync then work on that descriptor until
 * Close. Open, Write and Sync return 0 or an errno value, and an injected fault can stand in for a
 * failed open or write.
 */
#include "platform/output_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "open_regular.h"

namespace platform {

OutputFile::~OutputFile() { Close(); }

int OutputFile::Open(const std::filesystem::path& path, bool append) {
    Close();
    if (int fault = InjectedFault(FileOp::Open, path)) return fault;
    int error = 0;
    const int fd = posix::OpenRegular(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644, error);
    if (fd < 0) return error;
    fd_ = fd;
    path_ = path;
    return 0;
}

int OutputFile::Write(std::string_view data) {
    if (fd_ < 0) return EBADF;
    if (int fault = InjectedFault(FileOp::Write, path_)) return fault;
    const char* at = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // write may take only part of the data: of 10 bytes with 4 taken, the next round offers
        // the other 6.
        ssize_t n = ::write(fd_, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

bool OutputFile::Size(std::uint64_t& size) const {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

int OutputFile::Sync() {
    if (fd_ < 0) return EBADF;
    return ::fsync(fd_) == 0 ? 0 : errno;
}

void OutputFile::StartWriteBack() {
    if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void OutputFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace platform
