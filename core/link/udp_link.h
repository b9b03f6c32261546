// The session's datagram link to the game server: the UDP thread (receive loop, moves to a new
// local port), its upkeep thread (hellos, pings, route checks, silence), the authenticated
// hello, sending and the sorting of what arrives. One link per run of the core.
//
// The UDP thread owns its socket; besides it only the session's terminate step closes the
// current one (CloseForTerminate). Senders on other threads use it under a shared lock that
// both take exclusively to replace or close it, so a datagram never goes out through a number
// the system has already handed to another socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "link/delivery_queue.h"
#include "link/packet.h"
#include "base/net.h"
#include "base/owned_socket.h"

namespace UdpLink {

bool RouteChanged(Net::RouteRecord& out);

// What the link calls in the subsystems around it, handed to Run by the caller above and kept
// for as long as that run of the link lasts. A member left as it is here does nothing.
class Peer {
public:
    virtual ~Peer() = default;
    // Every server datagram handed on (the relay's dispatch).
    virtual void Dispatch(const Packet& packet);
    // A packet to the game (ClientId).
    virtual void SendToGame(Wire::PacketId id, std::span<const std::uint8_t> body);
    // udp_down (down = true) and udp_up to the game alone.
    virtual void SendUdpState(bool down, const std::string& text);
    // The clock estimate: its reset, and the samples it accepted since.
    virtual void ClockReset() {}
    virtual std::uint64_t ClockSamples() { return 0; }
    // The route towards the server, as RouteChanged gives it; by default the system's. A test
    // changes it, which loopback never does.
    virtual bool Route(Net::RouteRecord& out) { return RouteChanged(out); }
};

// The UDP thread's body for one session; `peer` serves this run of the link and must outlive it.
void Run(const std::string& host, int port, Peer& peer);
// Returns "" when the channel ran until the session ended, else why it could not start.
std::string RunServerUdpChannel(const std::string& host, int port, Peer& peer);
// A datagram socket on any local port of the family, with the receive time-out; not valid when
// it cannot be made.
Net::OwnedSocket Bind(platform::Family family);
void SendDatagram(Wire::PacketId id, std::span<const std::uint8_t> body);
bool SendHello();
bool ReceiveDatagram(DeliveryQueue& queue, Peer& peer);
// Pongs go to `peer` at once; every other datagram for the game goes through `queue`.
void HandleDatagram(std::span<const std::uint8_t> datagram, std::uint64_t arrival_us, DeliveryQueue& queue, Peer& peer);
std::string EndpointToken();
void SetEndpointToken(const std::string& token);
void Reset();
// The session's terminate step: the current socket shut down and closed at once (the UDP thread
// keeps only a retired one, which it closes itself).
void CloseForTerminate();
void RequestRebind();
void NoteRebound();
void Upkeep(Peer& peer);
// Resets the clock estimate through the peer of the link's current run, if one runs (a resumed
// server link starts the estimate anew).
void ResetClock();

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
