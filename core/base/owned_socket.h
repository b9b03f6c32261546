// A socket with one owner, shut down both ways and closed when the owner lets it go, on every
// path out, an exception's too.
#pragma once

#include <utility>

#include "base/net.h"

namespace Net {

class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(Socket socket) : socket_(socket) {}
    ~OwnedSocket() { Reset(); }
    OwnedSocket(OwnedSocket&& other) noexcept : socket_(other.Release()) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    Socket get() const { return socket_; }
    bool valid() const { return socket_ != kInvalidSocket; }
    // Gives the socket up without closing it.
    Socket Release() { return std::exchange(socket_, kInvalidSocket); }
    // Closes the socket held (if any) and holds `socket` in its place.
    void Reset(Socket socket = kInvalidSocket) { ShutdownAndClose(std::exchange(socket_, socket)); }

private:
    Socket socket_ = kInvalidSocket;
};

}  // namespace Net
