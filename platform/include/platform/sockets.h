// Sockets of the session core, without any operating-system header.
//
// Error numbers are the Windows Sockets numbers (10060 timed out, 10061 refused, ...): they are
// the core's vocabulary because its log texts print them. The POSIX side maps errno to them in
// one table (posix/sockets.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

namespace sockerr {
inline constexpr int kInterrupted = 10004;
inline constexpr int kAccessDenied = 10013;
inline constexpr int kInvalidArgument = 10022;
inline constexpr int kWouldBlock = 10035;
inline constexpr int kInProgress = 10036;
inline constexpr int kNotSocket = 10038;
inline constexpr int kMessageSize = 10040;
inline constexpr int kAddressInUse = 10048;
inline constexpr int kAddressNotAvailable = 10049;
inline constexpr int kNetworkDown = 10050;
inline constexpr int kNetworkUnreachable = 10051;
inline constexpr int kConnectionAborted = 10053;
inline constexpr int kConnectionReset = 10054;
inline constexpr int kNoBuffers = 10055;
inline constexpr int kNotConnected = 10057;
inline constexpr int kShutdown = 10058;
inline constexpr int kTimedOut = 10060;
inline constexpr int kConnectionRefused = 10061;
inline constexpr int kHostUnreachable = 10065;
inline constexpr int kHostNotFound = 11001;
inline constexpr int kTryAgain = 11002;
}  // namespace sockerr

// Families, types and protocols in our own numbering; the backend maps them.
enum class Family : int { Unspecified = 0, IPv4 = 4, IPv6 = 6 };
enum class SockType : int { Stream = 1, Datagram = 2 };

// An address as the system holds it (sockaddr_storage on every platform), opaque to callers.
struct SocketAddress {
    std::array<std::uint8_t, 128> storage{};
    int length = 0;

    Family family() const;
    std::uint16_t port() const;          // host order, 0 when empty
    std::string host_text() const;       // numeric text without brackets, "" when empty
    std::string text() const;            // "1.2.3.4:5" or "[::1]:5"
    bool empty() const { return length == 0; }
    bool same_endpoint(const SocketAddress& other) const;  // family, address and port
};

SocketAddress Ipv4Address(std::uint32_t host_order_address, std::uint16_t port);
SocketAddress LoopbackV4(std::uint16_t port);
// Parses a numeric IPv4 or IPv6 literal (no name lookup).
bool ParseNumericAddress(const std::string& text, std::uint16_t port, SocketAddress& out);

// Name lookup. On failure `error` is a Winsock-style number (11001 not found, 11002 try again).
bool Resolve(const std::string& host, std::uint16_t port, Family family, SockType type,
             std::vector<SocketAddress>& out, int& error);

// Name lookup that the caller can leave. The system's look-up cannot be cut short (an unanswered
// one takes about 10 s), so it runs on a detached worker that hands its result over through a
// shared state; the caller waits in slices of at most slice_ms and asks should_stop between them.
// A stop answers false with error kInterrupted and leaves the worker to finish on its own.
bool ResolveLeavable(const std::string& host, std::uint16_t port, Family family, SockType type,
                     std::vector<SocketAddress>& out, int& error, const std::function<bool()>& should_stop,
                     int slice_ms);
// Makes later look-ups ask only this name server (a numeric IPv4 address and port) instead of the
// system's, so that a test can stand a server that never answers in its place. An empty address
// gives the system's back.
void SetNameServerForTesting(const std::string& address, std::uint16_t port);

// The calling thread's last socket error, as a Winsock number.
int LastSocketError();
// errno (or a Windows error) mapped to a Winsock number.
int MapSystemError(int system_error);
// A socket error as this system's own tools name it, for a log line: on Windows the Winsock
// number itself ("10061"); on POSIX the errno it stands for with the system's text
// ("111 (Connection refused)"); a name look-up's code in words ("host not found").
std::string SystemErrorForLog(int winsock_error);
// The command that shows which program listens on a TCP port: "netstat -ano | findstr P" on
// Windows, "ss -ltnp 'sport = :P'" on POSIX.
std::string PortOwnerCommand(std::uint16_t port);
// Why the system refuses this program a port that nobody holds, and where to look, after
// "port P ": Windows' excluded port ranges, or POSIX's privileged ports.
std::string PortAccessDeniedText();

// Once per process before the first socket (also makes a write to a vanished peer an error
// instead of a signal).
bool SocketsStartup();

// A socket that child processes do not inherit, that never raises SIGPIPE.
SocketHandle OpenSocket(Family family, SockType type);
void CloseSocket(SocketHandle s);
enum class ShutdownHow { Receive = 0, Send = 1, Both = 2 };
bool ShutdownSocket(SocketHandle s, ShutdownHow how);
void MakeNonInheritable(SocketHandle s);

bool SetNonBlocking(SocketHandle s, bool non_blocking);
bool SetReuseAddress(SocketHandle s);
bool SetNoDelay(SocketHandle s);
// The next close resets the connection (RST) instead of ending it in order.
bool SetAbortiveClose(SocketHandle s);
bool SetReceiveTimeout(SocketHandle s, int ms);   // 0 = none
bool SetSendTimeout(SocketHandle s, int ms);      // 0 = none
bool SetBufferSizes(SocketHandle s, int receive_bytes, int send_bytes);
int PendingError(SocketHandle s);                 // SO_ERROR as a Winsock number, -1 when unreadable

// What a socket's options are now, for tests of the helpers that set them.
// Winsock keeps no readable non-blocking flag: nullopt there.
std::optional<bool> IsNonBlocking(SocketHandle s);
bool IsInheritable(SocketHandle s);
int ReceiveTimeoutMs(SocketHandle s);             // 0 = none, -1 when unreadable
int SendTimeoutMs(SocketHandle s);                // 0 = none, -1 when unreadable

bool Bind(SocketHandle s, const SocketAddress& address);
bool Listen(SocketHandle s, int backlog);         // backlog < 0: the system maximum
// Returns the accepted socket (not inheritable) or kInvalidSocket.
SocketHandle Accept(SocketHandle listener, SocketAddress* peer);
// Starts a connect; true when it completed at once. On false, LastSocketError() tells
// kWouldBlock (in progress on a non-blocking socket) or the failure.
bool Connect(SocketHandle s, const SocketAddress& address);

// Byte counts, or -1 with LastSocketError() set.
long Send(SocketHandle s, const void* data, std::size_t size);
long Receive(SocketHandle s, void* data, std::size_t size);
long SendTo(SocketHandle s, const void* data, std::size_t size, const SocketAddress& to);
long ReceiveFrom(SocketHandle s, void* data, std::size_t size, SocketAddress* from);
// As ReceiveFrom, and says whether the datagram was longer than `size` (its rest is lost; the
// bytes received are only its head).
long ReceiveFromTruncated(SocketHandle s, void* data, std::size_t size, SocketAddress* from, bool& truncated);

bool LocalAddress(SocketHandle s, SocketAddress& out);
bool PeerAddress(SocketHandle s, SocketAddress& out);

// poll(), never select(): descriptors above 1024 must work.
enum PollEvents : int { kPollIn = 1, kPollOut = 2, kPollError = 4, kPollHangup = 8 };
struct PollItem {
    SocketHandle socket = kInvalidSocket;
    int want = 0;   // kPollIn | kPollOut
    int got = 0;    // filled by Poll
};
// Waits at most timeout_ms (negative: forever). Returns the number of ready items, 0 on
// time-out, -1 on failure (LastSocketError()).
int Poll(PollItem* items, std::size_t count, int timeout_ms);
inline int PollOne(SocketHandle s, int want, int timeout_ms, int* got = nullptr) {
    PollItem item{s, want, 0};
    int rc = Poll(&item, 1, timeout_ms);
    if (got) *got = item.got;
    return rc;
}

// The local address the system would use to reach `destination`, and the interface index.
bool RouteTowards(const SocketAddress& destination, SocketAddress& local, std::uint32_t& interface_index);

}  // namespace platform
