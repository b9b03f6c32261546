// A name server on loopback that takes every query and never answers: look-ups made while it
// stands in for the system's wait out the resolver's retries (about a minute as it sets them).
#pragma once

#include "platform/sockets.h"

namespace korvat_test {

class SilentNameServer {
public:
    SilentNameServer() : socket_(platform::OpenSocket(platform::Family::IPv4, platform::SockType::Datagram)) {
        platform::SocketAddress local;
        if (socket_ != platform::kInvalidSocket && platform::Bind(socket_, platform::LoopbackV4(0)) &&
            platform::LocalAddress(socket_, local))
            platform::SetNameServerForTesting("127.0.0.1", local.port());
    }
    ~SilentNameServer() {
        platform::SetNameServerForTesting("", 0);
        platform::CloseSocket(socket_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // True once a query has come in (it is left unread, unanswered), within `ms`.
    bool WaitForQuery(int ms) const { return platform::PollOne(socket_, platform::kPollIn, ms) > 0; }

private:
    platform::SocketHandle socket_;
};

}  // namespace korvat_test
