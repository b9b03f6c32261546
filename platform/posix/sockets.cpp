/*
 * Wraps the POSIX socket calls behind handles, addresses and error numbers that follow Winsock's.
 * A call that fails in the kernel mostly passes errno to Remember, which maps it and keeps it for
 * the calling thread; the caller then reads it with LastSocketError on that same thread. Success
 * does not clear the kept number, so it has meaning just after a failure. The plain option setters
 * and the state queries report failure by their result alone, while Resolve and PendingError hand
 * their error straight to the caller.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "socket_native.h"

namespace platform {
namespace {

// Per thread, as errno is, so a failure on one thread cannot overwrite the number another is about
// to read.
thread_local int t_last_error = 0;

int Fd(SocketHandle s) { return static_cast<int>(s); }

int Remember(int system_error) {
    t_last_error = MapSystemError(system_error);
    return t_last_error;
}

}  // namespace

// The one table from errno to Winsock numbers.
int MapSystemError(int e) {
    switch (e) {
        case 0: return 0;
        case EINTR: return sockerr::kInterrupted;
        case EACCES: case EPERM: return sockerr::kAccessDenied;
        case EINVAL: return sockerr::kInvalidArgument;
#if EAGAIN != EWOULDBLOCK
        // Compiled only where the two values differ, since equal case labels would be rejected.
        case EAGAIN:
#endif
        case EWOULDBLOCK: return sockerr::kWouldBlock;
        case EINPROGRESS: return sockerr::kWouldBlock;  // a connect under way, as Winsock reports it
        case EALREADY: return sockerr::kInProgress;
        case ENOTSOCK: case EBADF: return sockerr::kNotSocket;
        case EMSGSIZE: return sockerr::kMessageSize;
        case EADDRINUSE: return sockerr::kAddressInUse;
        case EADDRNOTAVAIL: return sockerr::kAddressNotAvailable;
        case ENETDOWN: return sockerr::kNetworkDown;
        case ENETUNREACH: return sockerr::kNetworkUnreachable;
        case ECONNABORTED: return sockerr::kConnectionAborted;
        // Writing to a peer that is gone gives EPIPE, which callers thus see as an ordinary reset.
        case ECONNRESET: case EPIPE: return sockerr::kConnectionReset;
        case ENOBUFS: case ENOMEM: return sockerr::kNoBuffers;
        case ENOTCONN: return sockerr::kNotConnected;
        case ESHUTDOWN: return sockerr::kShutdown;
        case ETIMEDOUT: return sockerr::kTimedOut;
        case ECONNREFUSED: return sockerr::kConnectionRefused;
        case EHOSTUNREACH: return sockerr::kHostUnreachable;
        default: return e;  // no Winsock counterpart: the errno itself
    }
}

int LastSocketError() { return t_last_error; }

namespace {

// Guards the two variables below, as the name server may be set on one thread while others look
// names up.
std::mutex g_name_server_lock;
bool g_name_server_set = false;
sockaddr_in g_name_server{};

// The resolver's settings are per thread; a replaced name server is put in place on the thread
// that looks up, with long waits so that an unanswered look-up outlasts any test's patience.
void ApplyNameServerForTesting() {
    sockaddr_in server{};
    {
        std::lock_guard<std::mutex> lock(g_name_server_lock);
        if (!g_name_server_set) return;
        server = g_name_server;
    }
    // res_init loads the system's settings into this thread's _res, so it has to run before the
    // overrides or it would undo them.
    res_init();
    _res.nscount = 1;
    _res.nsaddr_list[0] = server;
    _res.retrans = 30;
    _res.retry = 2;
}

}  // namespace

// The flag drops first and rises again only after the address has parsed, so an empty or malformed
// address leaves the override off.
void SetNameServerForTesting(const std::string& address, std::uint16_t port) {
    std::lock_guard<std::mutex> lock(g_name_server_lock);
    g_name_server_set = false;
    if (address.empty()) return;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &server.sin_addr) != 1) return;
    g_name_server = server;
    g_name_server_set = true;
}

// True means at least one address in out and error 0; on failure out is empty and error holds the
// Winsock number.
bool Resolve(const std::string& host, std::uint16_t port, Family family, SockType type,
             std::vector<SocketAddress>& out, int& error) {
    out.clear();
    error = 0;
    ApplyNameServerForTesting();
    addrinfo hints{};
    hints.ai_family = NativeFamily(family);
    hints.ai_socktype = NativeType(type);
    addrinfo* list = nullptr;
    // Passing the port as a numeric service, such as "8080", makes getaddrinfo fill it into each
    // address it returns.
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // Only EAI_AGAIN is worth a retry; the other resolver failures count as an unknown host.
        error = rc == EAI_AGAIN ? sockerr::kTryAgain : sockerr::kHostNotFound;
        return false;
    }
    AppendAddresses(list, out);
    freeaddrinfo(list);
    if (out.empty()) error = sockerr::kHostNotFound;
    return !out.empty();
}

// TLS libraries write to sockets with write(), which raises SIGPIPE on a peer that is gone and
// would end the whole process; send() here uses MSG_NOSIGNAL, the others cannot. Ignoring the
// signal turns it into the EPIPE error that every caller handles anyway.
bool SocketsStartup() {
    // A static local is initialised once even with concurrent callers, so later calls just return
    // the first result.
    static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    return ignored;
}

SocketHandle OpenSocket(Family family, SockType type) {
    int proto = type == SockType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    // Setting close-on-exec within the call leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    int fd = ::socket(NativeFamily(family), NativeType(type) | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        Remember(errno);
        return kInvalidSocket;
    }
    return fd;
}

void CloseSocket(SocketHandle s) {
    if (s == kInvalidSocket) return;
    ::close(Fd(s));
}

// An invalid handle gives false without changing LastSocketError; a refused shutdown records its
// errno.
bool ShutdownSocket(SocketHandle s, ShutdownHow how) {
    if (s == kInvalidSocket) return false;
    int h = how == ShutdownHow::Receive ? SHUT_RD : how == ShutdownHow::Send ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(Fd(s), h) != 0) {
        Remember(errno);
        return false;
    }
    return true;
}

void MakeNonInheritable(SocketHandle s) {
    if (s == kInvalidSocket) return;
    // The current flags are read first so that adding FD_CLOEXEC keeps the others.
    int flags = ::fcntl(Fd(s), F_GETFD);
    if (flags >= 0) ::fcntl(Fd(s), F_SETFD, flags | FD_CLOEXEC);
}

bool SetNonBlocking(SocketHandle s, bool non_blocking) {
    if (s == kInvalidSocket) return false;
    int flags = ::fcntl(Fd(s), F_GETFL);
    // The comma records errno first and then yields false as the result.
    if (flags < 0) return Remember(errno), false;
    flags = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(Fd(s), F_SETFL, flags) != 0) return Remember(errno), false;
    return true;
}

bool SetReuseAddress(SocketHandle s) {
    int one = 1;
    return ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

// Lingering for zero seconds makes close drop unsent data and reset a TCP connection instead of
// ending it in the orderly way.
bool SetAbortiveClose(SocketHandle s) {
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    return ::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0;
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
bool SetNoDelay(SocketHandle s) {
    int one = 1;
    return ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

static bool SetTimeoutOption(SocketHandle s, int option, int ms) {
    // Zero means no timeout to the kernel, so a negative value also waits without limit.
    if (ms < 0) ms = 0;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(Fd(s), SOL_SOCKET, option, &tv, sizeof tv) != 0) return Remember(errno), false;
    return true;
}

bool SetReceiveTimeout(SocketHandle s, int ms) { return SetTimeoutOption(s, SO_RCVTIMEO, ms); }
bool SetSendTimeout(SocketHandle s, int ms) { return SetTimeoutOption(s, SO_SNDTIMEO, ms); }

// A size of zero or less leaves that buffer alone. Both sizes are tried even if the first fails,
// and the result is true when no attempted change failed.
bool SetBufferSizes(SocketHandle s, int receive_bytes, int send_bytes) {
    bool ok = true;
    if (receive_bytes > 0) ok &= ::setsockopt(Fd(s), SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof(int)) == 0;
    if (send_bytes > 0) ok &= ::setsockopt(Fd(s), SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof(int)) == 0;
    return ok;
}

// An empty result means the flags could not be read, which differs from false for a blocking
// socket.
std::optional<bool> IsNonBlocking(SocketHandle s) {
    const int flags = ::fcntl(Fd(s), F_GETFL);
    if (flags < 0) return std::nullopt;
    return (flags & O_NONBLOCK) != 0;
}

bool IsInheritable(SocketHandle s) {
    const int flags = ::fcntl(Fd(s), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

namespace {
// Reverses SetTimeoutOption: 1 s and 500000 us give 1500. Zero means no timeout and -1 a failed
// query.
int TimeoutOptionMs(SocketHandle s, int option) {
    timeval tv{};
    socklen_t length = sizeof tv;
    if (::getsockopt(Fd(s), SOL_SOCKET, option, &tv, &length) != 0) return -1;
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}
}  // namespace

int ReceiveTimeoutMs(SocketHandle s) { return TimeoutOptionMs(s, SO_RCVTIMEO); }
int SendTimeoutMs(SocketHandle s) { return TimeoutOptionMs(s, SO_SNDTIMEO); }

// Reading SO_ERROR also clears it, so the outcome of a non-blocking connect can be fetched once.
// Zero means no error; -1 means the query itself failed.
int PendingError(SocketHandle s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    return MapSystemError(err);
}

bool Bind(SocketHandle s, const SocketAddress& a) {
    if (::bind(Fd(s), Raw(a), static_cast<socklen_t>(a.length)) != 0) return Remember(errno), false;
    return true;
}

bool Listen(SocketHandle s, int backlog) {
    // A negative backlog asks for the system's maximum; zero is passed on as it is.
    if (::listen(Fd(s), backlog < 0 ? SOMAXCONN : backlog) != 0) return Remember(errno), false;
    return true;
}

SocketHandle Accept(SocketHandle listener, SocketAddress* peer) {
    SocketAddress tmp;
    // The length goes in as the room available and comes back as the size of the peer's address.
    socklen_t len = sizeof tmp.storage;
    int fd = ::accept4(Fd(listener), Raw(tmp), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        Remember(errno);
        return kInvalidSocket;
    }
    tmp.length = static_cast<int>(len);
    if (peer) *peer = tmp;
    return fd;
}

// On a non-blocking socket false with kWouldBlock means the connect is under way; wait for
// kPollOut with Poll, then ask PendingError how it ended.
bool Connect(SocketHandle s, const SocketAddress& a) {
    if (::connect(Fd(s), Raw(a), static_cast<socklen_t>(a.length)) == 0) return true;
    Remember(errno);
    return false;
}

// The count may be smaller than size, so a caller with more to send must continue from there; -1
// means failure.
long Send(SocketHandle s, const void* data, std::size_t size) {
    ssize_t n = ::send(Fd(s), data, size, MSG_NOSIGNAL);
    if (n < 0) Remember(errno);
    return static_cast<long>(n);
}

// On a stream, 0 for a non-empty buffer means the peer has finished sending; -1 means failure.
long Receive(SocketHandle s, void* data, std::size_t size) {
    ssize_t n = ::recv(Fd(s), data, size, 0);
    if (n < 0) Remember(errno);
    return static_cast<long>(n);
}

long SendTo(SocketHandle s, const void* data, std::size_t size, const SocketAddress& to) {
    ssize_t n = ::sendto(Fd(s), data, size, MSG_NOSIGNAL, Raw(to), static_cast<socklen_t>(to.length));
    if (n < 0) Remember(errno);
    return static_cast<long>(n);
}

// The sender's address is written only on success, and from may be null when it is not wanted.
long ReceiveFrom(SocketHandle s, void* data, std::size_t size, SocketAddress* from) {
    SocketAddress tmp;
    socklen_t len = sizeof tmp.storage;
    ssize_t n = ::recvfrom(Fd(s), data, size, 0, Raw(tmp), &len);
    if (n < 0) {
        Remember(errno);
        return -1;
    }
    tmp.length = static_cast<int>(len);
    if (from) *from = tmp;
    return static_cast<long>(n);
}

long ReceiveFromTruncated(SocketHandle s, void* data, std::size_t size, SocketAddress* from, bool& truncated) {
    truncated = false;
    SocketAddress tmp;
    // recvmsg reports a datagram cut to the buffer in msg_flags; recvfrom would hand over the
    // head as if it were the whole datagram.
    iovec part{data, size};
    msghdr message{};
    message.msg_name = tmp.storage.data();
    message.msg_namelen = sizeof tmp.storage;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(Fd(s), &message, 0);
    if (n < 0) {
        Remember(errno);
        return -1;
    }
    // A 2000-byte datagram read into 1500 bytes returns 1500 with truncated set; the rest is lost.
    truncated = (message.msg_flags & MSG_TRUNC) != 0;
    tmp.length = static_cast<int>(message.msg_namelen);
    if (from) *from = tmp;
    return static_cast<long>(n);
}

// After binding to port 0, this is how to learn which port the system chose.
bool LocalAddress(SocketHandle s, SocketAddress& out) {
    out = SocketAddress{};
    socklen_t len = sizeof out.storage;
    if (::getsockname(Fd(s), Raw(out), &len) != 0) return Remember(errno), false;
    out.length = static_cast<int>(len);
    return true;
}

bool PeerAddress(SocketHandle s, SocketAddress& out) {
    out = SocketAddress{};
    socklen_t len = sizeof out.storage;
    if (::getpeername(Fd(s), Raw(out), &len) != 0) return Remember(errno), false;
    out.length = static_cast<int>(len);
    return true;
}

// Returns how many items have something to report, 0 on timeout and -1 on failure; a negative
// timeout waits without limit.
int Poll(PollItem* items, std::size_t count, int timeout_ms) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        // poll skips negative descriptors, so an invalid socket keeps its place and the indexes of
        // both arrays still match.
        fds[i].fd = items[i].socket == kInvalidSocket ? -1 : Fd(items[i].socket);
        fds[i].events = static_cast<short>(((items[i].want & kPollIn) ? POLLIN : 0) |
                                           ((items[i].want & kPollOut) ? POLLOUT : 0));
        items[i].got = 0;
    }
    int rc;
    do {
        rc = ::poll(fds.data(), fds.size(), timeout_ms);
    } while (rc < 0 && errno == EINTR);
    // Only errors other than an interruption get here, as a signal restarts the wait with the full
    // timeout.
    if (rc < 0) {
        Remember(errno);
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        short r = fds[i].revents;
        // Errors and hang-ups are reported even when not asked for, so got can hold bits that want
        // lacks.
        items[i].got = ((r & POLLIN) ? kPollIn : 0) | ((r & POLLOUT) ? kPollOut : 0) |
                       ((r & (POLLERR | POLLNVAL)) ? kPollError : 0) | ((r & POLLHUP) ? kPollHangup : 0);
    }
    return rc;
}

}  // namespace platform
