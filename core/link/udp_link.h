// The session's datagram link to the game server: the UDP thread (receive loop, moves to a new
// local port), its upkeep thread (hellos, pings, route checks, silence), the authenticated
// hello, sending and the sorting of what arrives. One link per process.
//
// The UDP thread owns its socket; besides it only the session's terminate step closes the
// current one (CloseForTerminate). Senders on other threads use it under a shared lock that
// both take exclusively to replace or close it, so a datagram never goes out through a number
// the system has already handed to another socket.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "link/delivery_queue.h"
#include "link/packet.h"
#include "base/net.h"

namespace UdpLink {

// What the link calls in the subsystems around it; an unset member is skipped.
struct Hooks {
    // Every server datagram handed on (the relay's dispatch).
    std::function<void(const Packet& packet)> dispatch;
    // A packet to the game (ClientId).
    std::function<void(Wire::PacketId id, std::span<const std::uint8_t> body)> send_to_game;
    // udp_down (down = true) and udp_up to the game alone.
    std::function<void(bool down, const std::string& text)> send_udp_state;
    // The clock estimate: its reset, and the samples it accepted since.
    std::function<void()> clock_reset;
    std::function<std::uint64_t()> clock_samples;
    // The route towards the server, as RouteChanged gives it; unset: the system's. A test sets
    // it to change the route, which loopback never does.
    std::function<bool(Net::RouteRecord& out)> route;
};
void SetHooks(Hooks hooks);

void Run(const std::string& host, int port);
// Returns "" when the channel ran until the session ended, else why it could not start.
std::string RunServerUdpChannel(const std::string& host, int port);
Net::Socket Bind(platform::Family family);
void SendDatagram(Wire::PacketId id, std::span<const std::uint8_t> body);
bool SendHello();
bool ReceiveDatagram(DeliveryQueue& queue);
void HandleDatagram(std::span<const std::uint8_t> datagram, std::uint64_t arrival_us, DeliveryQueue& queue);
std::string EndpointToken();
void SetEndpointToken(const std::string& token);
void Reset();
// The session's terminate step: the current socket shut down and closed at once (the UDP thread
// keeps only a retired one, which it closes itself).
void CloseForTerminate();
void RequestRebind();
bool RouteChanged(Net::RouteRecord& out);
void NoteRebound();
void Upkeep();

// The datagram socket's local port (0 without one) and the server's address, for the log and
// for tests.
std::uint16_t LocalPort();

}  // namespace UdpLink

namespace Relay {

// The upkeep's evidence: arrival times (µs) of the last pong, other datagram and verified
// acknowledgement, kept in whole ms.
void NotePong(std::uint64_t arrival_us);
void NoteDatagram(std::uint64_t arrival_us);
void NoteHelloAck(std::uint64_t arrival_us);

}  // namespace Relay
