// The UDP link's state for one run, shared by its own files only.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "link/udp_link.h"
#include "base/owned_socket.h"
#include "platform/sockets.h"

namespace UdpLink::Detail {

struct LinkState {
    // Senders hold it shared while they use the socket and the address; the UDP thread holds it
    // exclusively to replace or close the socket and to set the address.
    std::shared_mutex socket_lock;
    // Whatever is still held when the state goes is closed with it.
    Net::OwnedSocket socket;
    platform::SocketAddress server_address;
    std::atomic<std::uint32_t> datagram_counter{0};
    std::atomic<std::uint64_t> hello_counter{0};
    std::atomic<bool> rebind_requested{false};
    std::atomic<bool> rebound{false};
    // The peer of the link's current run, set while Run lasts; null between runs.
    std::atomic<Peer*> peer{nullptr};
    // Evidence slots in whole ms; kept across the sessions of one run.
    std::atomic<std::uint64_t> last_pong_ms{0};
    std::atomic<std::uint64_t> last_datagram_ms{0};
    std::atomic<std::uint64_t> last_ack_ms{0};
};

LinkState& Udp();
std::uint64_t NowMicros();

}  // namespace UdpLink::Detail
