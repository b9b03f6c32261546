// The socket code that both backends write alike, over each one's own socket headers.
#pragma once

#include <vector>

#include "native_sockets.h"
#include "platform/sockets.h"

namespace platform {

inline const sockaddr* Raw(const SocketAddress& a) { return reinterpret_cast<const sockaddr*>(a.storage.data()); }
inline sockaddr* Raw(SocketAddress& a) { return reinterpret_cast<sockaddr*>(a.storage.data()); }

inline int NativeFamily(Family f) {
    switch (f) {
        case Family::IPv4: return AF_INET;
        case Family::IPv6: return AF_INET6;
        default: return AF_UNSPEC;
    }
}

inline int NativeType(SockType t) { return t == SockType::Stream ? SOCK_STREAM : SOCK_DGRAM; }

// Every address of a resolver's answer that fits a SocketAddress, in the answer's order.
void AppendAddresses(const addrinfo* list, std::vector<SocketAddress>& out);

}  // namespace platform
