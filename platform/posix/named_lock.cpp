#include "platform/named_lock.h"
#include "lock_name.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

std::filesystem::path LockFolder() {
    // The per-user runtime folder is private to the user and cleared at log-out; the temporary
    // folder serves where there is none (a service, a container).
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code ec;
        if (std::filesystem::is_directory(runtime, ec)) return runtime;
    }
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : temp;
}

}  // namespace

NamedLock::~NamedLock() { Close(); }

std::filesystem::path NamedLock::FileFor(const std::string& name) { return LockFolder() / SafeLockName(name); }

bool NamedLock::Open(const std::string& name) {
    Close();
    // O_NOFOLLOW: a link planted under the lock's name in a shared temporary folder must not
    // make us create or truncate another file. The file is never written, only locked.
    int fd;
    do {
        fd = ::open(FileFor(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    fd_ = fd;
    return true;
}

bool NamedLock::TryAcquire() {
    if (fd_ < 0) return false;
    if (owned_) return true;
    // flock locks belong to the open file description, so a second handle in this same process
    // is refused like another process would be, as a second launcher must be.
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    owned_ = rc == 0;
    return owned_;
}

void NamedLock::Close() {
    if (fd_ < 0) return;
    if (owned_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    owned_ = false;
}

}  // namespace platform
