#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>

#include <cstring>
#include <vector>

#include "socket_native.h"

namespace platform {
namespace {

thread_local int t_last_error = 0;

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

int RememberLast() {
    t_last_error = ::WSAGetLastError();
    return t_last_error;
}

int ClampSize(std::size_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size); }

}  // namespace

// Winsock numbers are the core's own; other Windows codes pass unchanged.
int MapSystemError(int e) { return e; }

int LastSocketError() { return t_last_error; }

bool Resolve(const std::string& host, std::uint16_t port, Family family, SockType type,
             std::vector<SocketAddress>& out, int& error) {
    out.clear();
    error = 0;
    SocketsStartup();
    addrinfo hints{};
    hints.ai_family = NativeFamily(family);
    hints.ai_socktype = NativeType(type);
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        error = rc == WSATRY_AGAIN ? sockerr::kTryAgain : sockerr::kHostNotFound;
        return false;
    }
    AppendAddresses(list, out);
    ::freeaddrinfo(list);
    if (out.empty()) error = sockerr::kHostNotFound;
    return !out.empty();
}

void SetNameServerForTesting(const std::string&, std::uint16_t) {
    // getaddrinfo asks the name servers of the machine's adapters and has no per-process
    // replacement, so the system's stay; the tests that stand in a silent server stay on Linux.
}

bool SocketsStartup() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SocketHandle OpenSocket(Family family, SockType type) {
    SocketsStartup();
    const int proto = type == SockType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
    // Not inheritable from the start: a game started later must never hold our ports open.
    SOCKET s = ::WSASocketW(NativeFamily(family), NativeType(type), proto, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        RememberLast();
        return kInvalidSocket;
    }
    if (type == SockType::Datagram) {
        // Windows reports an ICMP "port unreachable" for an earlier datagram as a reset on the
        // next receive of an unconnected socket, which would end the UDP link for a peer that
        // merely was not listening yet. POSIX sockets never do; switch it off.
        BOOL report = FALSE;
        DWORD returned = 0;
        ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    }
    return static_cast<SocketHandle>(s);
}

void CloseSocket(SocketHandle s) {
    if (s == kInvalidSocket) return;
    ::closesocket(Sock(s));
}

bool ShutdownSocket(SocketHandle s, ShutdownHow how) {
    if (s == kInvalidSocket) return false;
    const int h = how == ShutdownHow::Receive ? SD_RECEIVE : how == ShutdownHow::Send ? SD_SEND : SD_BOTH;
    if (::shutdown(Sock(s), h) != 0) {
        RememberLast();
        return false;
    }
    // A shutdown does not end a blocking receive or send that another thread is in (POSIX's
    // does): cancel them, so that the thread sees its call fail and goes on to close the socket.
    if (how != ShutdownHow::Send) ::CancelIoEx(reinterpret_cast<HANDLE>(Sock(s)), nullptr);
    return true;
}

void MakeNonInheritable(SocketHandle s) {
    if (s == kInvalidSocket) return;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(Sock(s)), HANDLE_FLAG_INHERIT, 0);
}

bool SetNonBlocking(SocketHandle s, bool non_blocking) {
    if (s == kInvalidSocket) return false;
    u_long mode = non_blocking ? 1 : 0;
    if (::ioctlsocket(Sock(s), FIONBIO, &mode) != 0) return RememberLast(), false;
    return true;
}

// SO_REUSEADDR means something else on Windows: it lets another socket bind a port that a live
// listener holds, so a second program could take the game's loopback ports from under us.
// Rebinding a port in TIME_WAIT, what POSIX asks the option for, Windows allows anyway; the
// exclusive option is what keeps the listener ours alone.
bool SetReuseAddress(SocketHandle s) {
    BOOL one = TRUE;
    return ::setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool SetAbortiveClose(SocketHandle s) {
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    return ::setsockopt(Sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option) == 0;
}

bool SetNoDelay(SocketHandle s) {
    BOOL one = TRUE;
    return ::setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

static bool SetTimeoutOption(SocketHandle s, int option, int ms) {
    DWORD value = ms < 0 ? 0 : static_cast<DWORD>(ms);
    if (::setsockopt(Sock(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        return RememberLast(), false;
    }
    return true;
}

bool SetReceiveTimeout(SocketHandle s, int ms) { return SetTimeoutOption(s, SO_RCVTIMEO, ms); }
bool SetSendTimeout(SocketHandle s, int ms) { return SetTimeoutOption(s, SO_SNDTIMEO, ms); }

bool SetBufferSizes(SocketHandle s, int receive_bytes, int send_bytes) {
    bool ok = true;
    if (receive_bytes > 0)
        ok &= ::setsockopt(Sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_bytes), sizeof(int)) == 0;
    if (send_bytes > 0)
        ok &= ::setsockopt(Sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_bytes), sizeof(int)) == 0;
    return ok;
}

std::optional<bool> IsNonBlocking(SocketHandle) { return std::nullopt; }

bool IsInheritable(SocketHandle s) {
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(Sock(s)), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

namespace {
int TimeoutOptionMs(SocketHandle s, int option) {
    DWORD ms = 0;
    int length = sizeof ms;
    if (::getsockopt(Sock(s), SOL_SOCKET, option, reinterpret_cast<char*>(&ms), &length) != 0) return -1;
    return static_cast<int>(ms);
}
}  // namespace

int ReceiveTimeoutMs(SocketHandle s) { return TimeoutOptionMs(s, SO_RCVTIMEO); }
int SendTimeoutMs(SocketHandle s) { return TimeoutOptionMs(s, SO_SNDTIMEO); }

int PendingError(SocketHandle s) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return -1;
    return err;
}

bool Bind(SocketHandle s, const SocketAddress& a) {
    if (::bind(Sock(s), Raw(a), a.length) != 0) return RememberLast(), false;
    return true;
}

bool Listen(SocketHandle s, int backlog) {
    if (::listen(Sock(s), backlog < 0 ? SOMAXCONN : backlog) != 0) return RememberLast(), false;
    return true;
}

SocketHandle Accept(SocketHandle listener, SocketAddress* peer) {
    SocketAddress tmp;
    int len = sizeof tmp.storage;
    SOCKET s = ::accept(Sock(listener), Raw(tmp), &len);
    if (s == INVALID_SOCKET) {
        RememberLast();
        return kInvalidSocket;
    }
    // An accepted socket takes the listener's attributes, inheritance included; clear it.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // A non-blocking listener gives non-blocking sockets; callers expect blocking ones, as the
    // POSIX accept gives.
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    tmp.length = len;
    if (peer) *peer = tmp;
    return static_cast<SocketHandle>(s);
}

bool Connect(SocketHandle s, const SocketAddress& a) {
    if (::connect(Sock(s), Raw(a), a.length) == 0) return true;
    RememberLast();
    return false;
}

long Send(SocketHandle s, const void* data, std::size_t size) {
    const int n = ::send(Sock(s), static_cast<const char*>(data), ClampSize(size), 0);
    if (n == SOCKET_ERROR) return RememberLast(), -1;
    return n;
}

long Receive(SocketHandle s, void* data, std::size_t size) {
    const int n = ::recv(Sock(s), static_cast<char*>(data), ClampSize(size), 0);
    if (n == SOCKET_ERROR) return RememberLast(), -1;
    return n;
}

long SendTo(SocketHandle s, const void* data, std::size_t size, const SocketAddress& to) {
    const int n = ::sendto(Sock(s), static_cast<const char*>(data), ClampSize(size), 0, Raw(to), to.length);
    if (n == SOCKET_ERROR) return RememberLast(), -1;
    return n;
}

long ReceiveFromTruncated(SocketHandle s, void* data, std::size_t size, SocketAddress* from, bool& truncated) {
    truncated = false;
    SocketAddress tmp;
    int len = sizeof tmp.storage;
    const int n = ::recvfrom(Sock(s), static_cast<char*>(data), ClampSize(size), 0, Raw(tmp), &len);
    if (n == SOCKET_ERROR) {
        // A datagram longer than the buffer fills it and fails with WSAEMSGSIZE: its head is
        // there, the rest is lost.
        if (RememberLast() != WSAEMSGSIZE) return -1;
        truncated = true;
        tmp.length = len;
        if (from) *from = tmp;
        return ClampSize(size);
    }
    tmp.length = len;
    if (from) *from = tmp;
    return n;
}

long ReceiveFrom(SocketHandle s, void* data, std::size_t size, SocketAddress* from) {
    // As on POSIX, a datagram cut to the buffer is handed over as its head.
    bool truncated = false;
    return ReceiveFromTruncated(s, data, size, from, truncated);
}

bool LocalAddress(SocketHandle s, SocketAddress& out) {
    out = SocketAddress{};
    int len = sizeof out.storage;
    if (::getsockname(Sock(s), Raw(out), &len) != 0) return RememberLast(), false;
    out.length = len;
    return true;
}

bool PeerAddress(SocketHandle s, SocketAddress& out) {
    out = SocketAddress{};
    int len = sizeof out.storage;
    if (::getpeername(Sock(s), Raw(out), &len) != 0) return RememberLast(), false;
    out.length = len;
    return true;
}

int Poll(PollItem* items, std::size_t count, int timeout_ms) {
    std::vector<WSAPOLLFD> fds(count);
    std::size_t valid = 0;
    for (std::size_t i = 0; i < count; ++i) {
        items[i].got = 0;
        // A negative descriptor is skipped by WSAPoll, as by poll.
        fds[i].fd = items[i].socket == kInvalidSocket ? INVALID_SOCKET : Sock(items[i].socket);
        fds[i].events = static_cast<SHORT>(((items[i].want & kPollIn) ? POLLRDNORM : 0) |
                                           ((items[i].want & kPollOut) ? POLLWRNORM : 0));
        if (fds[i].fd != INVALID_SOCKET) ++valid;
    }
    if (valid == 0) {
        // WSAPoll refuses a set without sockets; poll would simply wait.
        if (timeout_ms > 0) ::Sleep(static_cast<DWORD>(timeout_ms));
        return 0;
    }
    const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
    if (rc == SOCKET_ERROR) return RememberLast(), -1;
    for (std::size_t i = 0; i < count; ++i) {
        const SHORT r = fds[i].revents;
        items[i].got = ((r & (POLLRDNORM | POLLRDBAND)) ? kPollIn : 0) | ((r & POLLWRNORM) ? kPollOut : 0) |
                       ((r & (POLLERR | POLLNVAL)) ? kPollError : 0) | ((r & POLLHUP) ? kPollHangup : 0);
    }
    return rc;
}

}  // namespace platform
