// Socket addresses and the route towards one: the same code on every platform, over each one's
// own headers.
#include "platform/sockets.h"

#include <cstring>

#include "socket_native.h"

namespace platform {

Family SocketAddress::family() const {
    // A zero length marks an address as empty, so the family field in storage is not consulted
    // until a length has been set. An unknown family also reads as Unspecified, which the other
    // methods treat like an empty address.
    if (length == 0) return Family::Unspecified;
    int f = Raw(*this)->sa_family;
    return f == AF_INET ? Family::IPv4 : f == AF_INET6 ? Family::IPv6 : Family::Unspecified;
}

std::uint16_t SocketAddress::port() const {
    switch (family()) {
        // The structure holds the port in network byte order, hence the swap back to host order.
        case Family::IPv4: return ntohs(reinterpret_cast<const sockaddr_in*>(storage.data())->sin_port);
        case Family::IPv6: return ntohs(reinterpret_cast<const sockaddr_in6*>(storage.data())->sin6_port);
        default: return 0;
    }
}

std::string SocketAddress::host_text() const {
    // The IPv6 text size is the larger of the two, so one buffer serves both families. It starts
    // zeroed, so a failed conversion yields an empty string.
    char buf[INET6_ADDRSTRLEN] = {0};
    switch (family()) {
        case Family::IPv4:
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(storage.data())->sin_addr, buf, sizeof buf);
            return buf;
        case Family::IPv6:
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(storage.data())->sin6_addr, buf, sizeof buf);
            return buf;
        default: return {};
    }
}

std::string SocketAddress::text() const {
    // Brackets keep the colons of the address apart from the one before the port: ::1 with port 80
    // becomes [::1]:80.
    if (family() == Family::IPv6) return "[" + host_text() + "]:" + std::to_string(port());
    if (family() == Family::IPv4) return host_text() + ":" + std::to_string(port());
    return {};
}

// Compares family, port and address bytes only. The IPv6 scope is ignored, so fe80::1 on two
// interfaces counts as one endpoint, and two empty addresses never match.
bool SocketAddress::same_endpoint(const SocketAddress& o) const {
    if (family() != o.family() || port() != o.port()) return false;
    if (family() == Family::IPv4)
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(storage.data())->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(o.storage.data())->sin_addr, 4) == 0;
    if (family() == Family::IPv6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(storage.data())->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(o.storage.data())->sin6_addr, 16) == 0;
    return false;
}

SocketAddress Ipv4Address(std::uint32_t host_order_address, std::uint16_t port) {
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(a.storage.data());
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(host_order_address);
    // Without the length, family() would report Unspecified despite the fields filled above.
    a.length = sizeof(sockaddr_in);
    return a;
}

// 0x7F000001 in host order is 127.0.0.1.
SocketAddress LoopbackV4(std::uint16_t port) { return Ipv4Address(0x7F000001u, port); }

// Accepts bare numeric text, IPv4 first and then IPv6, and never looks a name up. Bracketed text
// such as [::1] is refused, so the IPv6 output of text() does not parse back.
bool ParseNumericAddress(const std::string& text, std::uint16_t port, SocketAddress& out) {
    out = SocketAddress{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(out.storage.data());
    if (::inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        out.length = sizeof(sockaddr_in);
        return true;
    }
    out = SocketAddress{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out.storage.data());
    if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        out.length = sizeof(sockaddr_in6);
        return true;
    }
    // A failed parse leaves an empty address, whatever the caller passed in.
    out = SocketAddress{};
    return false;
}

void AppendAddresses(const addrinfo* list, std::vector<SocketAddress>& out) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // An entry longer than the storage is skipped, since the copy below would run past its
        // end.
        if (ai->ai_addrlen > sizeof(SocketAddress::storage)) continue;
        SocketAddress a;
        std::memcpy(a.storage.data(), ai->ai_addr, ai->ai_addrlen);
        a.length = static_cast<int>(ai->ai_addrlen);
        out.push_back(a);
    }
}

// Both outputs are reset first. The interface index comes from the scope of the local IPv6
// address, so it stays 0 for IPv4 even on success.
bool RouteTowards(const SocketAddress& destination, SocketAddress& local, std::uint32_t& interface_index) {
    local = SocketAddress{};
    interface_index = 0;
    if (destination.empty()) return false;
    // A connected datagram socket makes the system pick the route without sending anything.
    SocketHandle probe = OpenSocket(destination.family(), SockType::Datagram);
    if (probe == kInvalidSocket) return false;
    const bool ok = Connect(probe, destination) && LocalAddress(probe, local);
    // Closed before the result is judged, so a failed probe does not leak its socket.
    CloseSocket(probe);
    if (!ok) return false;
    if (local.family() == Family::IPv6) {
        interface_index = reinterpret_cast<const sockaddr_in6*>(local.storage.data())->sin6_scope_id;
    }
    return true;
}

}  // namespace platform
