// Socket helpers shared by every socket user of the core. The invalid handle stands for no
// socket everywhere, and every helper that takes a socket does nothing on it. Error codes are
// Windows Sockets numbers.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/sockets.h"

namespace Net {

using Socket = platform::SocketHandle;
inline constexpr Socket kInvalidSocket = platform::kInvalidSocket;

bool StartWinsock();
Socket OpenSocket(platform::Family family, platform::SockType type);
void MakeNonInheritable(Socket s);
// Connects within `timeout_ms`, waiting in slices of at most 100 ms; when `cancelled` says
// true the connect is abandoned with error 10004. The socket is blocking again afterwards.
bool ConnectWithTimeout(Socket s, const platform::SocketAddress& address, int timeout_ms, int& error,
                        const std::function<bool()>& cancelled = {});
int SetIoTimeout(Socket s, int ms);
// Closes the sending side and waits for the peer's close: 0 closed, 1 failure, 2 timed out.
int RecvWithTimeout(Socket s, int ms);
void Shutdown(Socket s);
bool ShutdownAndClose(Socket s);
void CloseSocket(Socket s);
std::uint16_t LocalPort(Socket s);

struct RouteRecord {
    std::uint32_t interface_index = 0;
    std::uint8_t family = 0;  // 0 none, 4 IPv4, 6 IPv6
    std::uint8_t local_address[16] = {};
};
bool RouteInterface(Socket s, const platform::SocketAddress& destination, RouteRecord& out);

// Waits at most ms for the socket to become readable: 1 readable (or closed), 0 time-out, -1 error.
int WaitReadable(Socket s, int ms);
// The same for writable.
int WaitWritable(Socket s, int ms);

// Sends every byte, looping over short sends (a short send left alone would cut a frame in
// two and corrupt the stream). Never raises SIGPIPE. False with the Winsock error on failure.
bool SendAll(Socket s, const void* data, std::size_t size, int& error);

}  // namespace Net
