/*
 * Carries local pipes over Unix stream sockets, where a pipe's name is a socket file in a folder.
 * LocalPipe is one connected end, made by Open or filled in by LocalPipeServer::Accept after
 * Listen. Both types own their descriptor and hold -1 when closed, and a closed pipe answers reads
 * and writes with -1.
 */
#include "platform/local_pipe.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "folder_override.h"

namespace platform {
namespace {

bool FillAddress(const std::filesystem::path& file, sockaddr_un& address) {
    const std::string path = file.string();
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size, 108 bytes on Linux, so 107 path bytes and the closing zero fit; a
    // longer path is refused, not cut short.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::filesystem::path LocalPipeFolder() {
    if (auto folder = LocalPipeFolderOverride(); !folder.empty()) return folder;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return "/tmp";
}

LocalPipe::~LocalPipe() { Close(); }

bool LocalPipe::Open(const std::string& name) {
    Close();
    sockaddr_un address;
    if (!FillAddress(LocalPipeFolder() / name, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void LocalPipe::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

long LocalPipe::Available() const {
    if (fd_ < 0) return -1;
    // A closed peer shows as readable with nothing to read: report it as broken, as a Windows
    // peek on a pipe whose server went away fails.
    pollfd p{fd_, POLLIN, 0};
    // Poll must come before the byte count. The other way round, data arriving in between would
    // show as readable with 0 waiting and pass for a closed peer.
    if (::poll(&p, 1, 0) < 0) return -1;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) return -1;
    if (waiting == 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return -1;
    return waiting;
}

// Returns 0 when the peer has closed, and -1 for a timeout as well as an error. A negative timeout
// waits without limit, and an interrupted wait starts again with the full time.
long LocalPipe::Read(void* data, std::size_t size, int timeout_ms) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return -1;
    ssize_t n;
    do {
        n = ::recv(fd_, data, size, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

long LocalPipe::Write(const void* data, std::size_t size) {
    if (fd_ < 0) return -1;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end
        // the process by default. The count returned may be less than size.
        n = ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

LocalPipeServer::~LocalPipeServer() { Close(); }

bool LocalPipeServer::Listen(const std::filesystem::path& folder, const std::string& name) {
    Close();
    sockaddr_un address;
    if (!FillAddress(folder / name, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::unlink(address.sun_path);  // a socket file left by an earlier server
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    // Set only once listening works, so Close removes a socket file this server made.
    path_ = folder / name;
    return true;
}

bool LocalPipeServer::Accept(LocalPipe& client, int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // The client's earlier connection is dropped only when a new one has arrived; a timeout leaves
    // it open.
    client.Close();
    client.fd_ = fd;
    return true;
}

void LocalPipeServer::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    fd_ = -1;
}

}  // namespace platform
