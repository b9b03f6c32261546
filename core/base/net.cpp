/*
 * Wraps the platform's socket calls with deadlines, cancellation and simple result codes. Sockets
 * are plain handles that stay the caller's: a failed connect, send or wait leaves them open, and
 * only the two closing functions give them up. The waiting loops measure against a steady clock,
 * so a change of the system time cannot stretch or cut a timeout. Apart from the one-time socket
 * start-up, nothing here is shared between calls.
 */
#include "base/net.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace Net {

bool StartWinsock() {
    // The static runs the start-up once, even with several threads arriving together, and keeps
    // its result: a failure is not retried.
    static const bool started = platform::SocketsStartup();
    return started;
}

Socket OpenSocket(platform::Family family, platform::SockType type) {
    StartWinsock();
    return platform::OpenSocket(family, type);
}

void MakeNonInheritable(Socket s) { platform::MakeNonInheritable(s); }

bool ConnectWithTimeout(Socket s, const platform::SocketAddress& address, int timeout_ms, int& error,
                        const std::function<bool()>& cancelled) {
    error = 0;
    if (s == kInvalidSocket) {
        error = platform::sockerr::kNotSocket;
        return false;
    }
    platform::SetNonBlocking(s, true);
    // Every exit from here on goes through finish, so the caller gets the socket back in blocking
    // mode. Error codes are read before it runs, since another socket call could overwrite the
    // last error.
    auto finish = [&](bool ok) {
        platform::SetNonBlocking(s, false);
        return ok;
    };
    if (platform::Connect(s, address)) return finish(true);
    int e = platform::LastSocketError();
    // These two codes mean the connect is still under way; another one is a final failure.
    if (e != platform::sockerr::kWouldBlock && e != platform::sockerr::kInProgress) {
        error = e;
        return finish(false);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        if (cancelled && cancelled()) {
            error = platform::sockerr::kInterrupted;
            return finish(false);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            error = platform::sockerr::kTimedOut;
            return finish(false);
        }
        int got = 0;
        // Waits in slices of at most 100 ms so that cancelled is asked again in between: a timeout
        // of 250 ms polls for about 100, 100 and 50.
        int rc = platform::PollOne(s, platform::kPollOut, static_cast<int>(std::min<long long>(left, 100)), &got);
        if (rc < 0) {
            error = platform::LastSocketError();
            return finish(false);
        }
        if (rc == 0) continue;
        // A socket also becomes ready when the connect fails, so readiness alone proves nothing
        // and the pending error decides. If the poll flags an error without a usable code,
        // connection refused is reported in its place.
        int pending = platform::PendingError(s);
        if (pending != 0 || (got & platform::kPollError)) {
            error = pending > 0 ? pending : platform::sockerr::kConnectionRefused;
            return finish(false);
        }
        return finish(true);
    }
}

int SetIoTimeout(Socket s, int ms) {
    if (ms < 0) ms = 0;
    platform::SetReceiveTimeout(s, ms);
    return platform::SetSendTimeout(s, ms) ? 0 : -1;
}

// Ends the sending side, then reads and discards what still arrives until the peer closes. Returns
// 0 when the peer closed, 1 on an error or an invalid socket and 2 when time ran out. The deadline
// covers the whole drain, so a peer that keeps sending cannot extend it. The socket itself stays
// open.
int RecvWithTimeout(Socket s, int ms) {
    if (s == kInvalidSocket) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!platform::ShutdownSocket(s, platform::ShutdownHow::Send)) return 1;
    char buffer[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 1) return 2;
        int rc = platform::PollOne(s, platform::kPollIn, static_cast<int>(left));
        if (rc < 0) return 1;
        if (rc == 0) continue;
        long n = platform::Receive(s, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) return 1;
    }
}

// Leaves the handle open, so its owner must still close it.
void Shutdown(Socket s) {
    if (s != kInvalidSocket) platform::ShutdownSocket(s, platform::ShutdownHow::Both);
}

bool ShutdownAndClose(Socket s) {
    if (s == kInvalidSocket) return true;
    platform::ShutdownSocket(s, platform::ShutdownHow::Both);
    platform::CloseSocket(s);
    return true;
}

void CloseSocket(Socket s) { platform::CloseSocket(s); }

std::uint16_t LocalPort(Socket s) {
    platform::SocketAddress a;
    if (s == kInvalidSocket || !platform::LocalAddress(s, a)) return 0;
    return a.port();
}

bool RouteInterface(Socket s, const platform::SocketAddress& destination, RouteRecord& out) {
    out = RouteRecord{};
    if (s == kInvalidSocket || destination.length < 1) return false;
    platform::SocketAddress local;
    std::uint32_t index = 0;
    if (!platform::RouteTowards(destination, local, index)) return false;
    if (local.family() == platform::Family::IPv4) {
        out.family = 4;
        const std::string host = local.host_text();
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
            out.local_address[0] = static_cast<std::uint8_t>(a);
            out.local_address[1] = static_cast<std::uint8_t>(b);
            out.local_address[2] = static_cast<std::uint8_t>(c);
            out.local_address[3] = static_cast<std::uint8_t>(d);
        }
    } else if (local.family() == platform::Family::IPv6) {
        out.family = 6;
        // sockaddr_in6 keeps the address at offset 8.
        std::memcpy(out.local_address, local.storage.data() + 8, 16);
    } else {
        return false;
    }
    out.interface_index = index;
    return true;
}

// Returns 1 when ready, 0 when the time ran out and -1 on failure; a negative ms polls without
// waiting.
int WaitReadable(Socket s, int ms) {
    if (s == kInvalidSocket) return -1;
    int rc = platform::PollOne(s, platform::kPollIn, ms < 0 ? 0 : ms);
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

int WaitWritable(Socket s, int ms) {
    if (s == kInvalidSocket) return -1;
    int rc = platform::PollOne(s, platform::kPollOut, ms < 0 ? 0 : ms);
    return rc < 0 ? -1 : rc > 0 ? 1 : 0;
}

bool SendAll(Socket s, const void* data, std::size_t size, int& error) {
    error = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        // A send may take only part: if 4 of 10 bytes go out, the next call offers the 6 from
        // offset 4. After a failure the caller is not told how much was sent.
        const long n = platform::Send(s, bytes + sent, size - sent);
        if (n < 0) {
            const int e = platform::LastSocketError();
            if (e == platform::sockerr::kInterrupted) continue;
            error = e;
            return false;
        }
        // Counting zero as an aborted connection keeps the loop from spinning without progress.
        if (n == 0) {
            error = platform::sockerr::kConnectionAborted;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace Net
