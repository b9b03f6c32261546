// The relay channel: the game's traffic connection on 127.0.0.1:Port+1, the filter of what the
// game sends to the server, the session runner that every join thread runs, and the delivery of
// the server's packets back to the game (with arrival stamps, the backlog for a game that is not
// connected and the fall-back of the server's client code to the command channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/packet.h"
#include "link/server_link.h"
#include "base/net.h"

namespace Relay {

// The backlog for a game that is not connected: 512 frames, and no more bytes than this, so a
// server that sends large packets cannot make the launcher hold half a gigabyte.
inline constexpr std::size_t kMaxPendingFrames = 512;
inline constexpr std::size_t kMaxPendingBytes = 16u << 20;
// The server's client code kept until the game can take it.
inline constexpr std::size_t kMaxKeptClientLuaBytes = 16u << 20;

// What the relay reaches on the server's side of the session, in the layers above it. Given to
// the listener where it starts and held until the listener is joined; it must outlive the run's
// threads, as every packet of the run may pass through it.
class ServerSide {
public:
    virtual ~ServerSide() = default;
    // One packet to the server as a datagram (the policy's viaUdp packets).
    virtual bool SendDatagram(Wire::PacketId id, std::span<const std::uint8_t> body) = 0;
    // The game-file checks' frames (check requests, manifest chunks, their end): true when the
    // packet was theirs and is consumed.
    virtual bool RouteManifestFrame(const Packet& packet) = 0;
};

// --- the listener (one thread per run)
void StartAcceptThread(ServerSide& server);
void AcceptThread();
void AcceptLoop();
void JoinAcceptThread();
void Close();
// Forgets the listener's connection when it is still the current one, and closes it: only the
// listener closes its sockets (Close only shuts the connection down and forgets it).
void DropConnection(Net::Socket socket);
bool TrafficUp();

// --- the game's frames to the server
void FilterGameFrame(std::span<const std::uint8_t> frame);
// The game's frames that came together, held for the TLS link until the listener flushes them
// (when it has no further whole frame of the game in hand), with the log lines of the frames
// sent. Those lines are written once the burst has gone, so their writes are not on the
// packets' way; any other line of the filter writes them first, so the lines keep their order.
class GameBurst {
public:
    // Holds the frame as SendBatch::Add does.
    void Add(Wire::PacketId id, std::span<const std::uint8_t> body) { batch_.Add(id, body); }
    void NoteSent(std::size_t bytes) { sent_.push_back(bytes); }
    void WriteLines();
    // Sends what is held, then writes its lines; false as SendBatch::Flush.
    bool Flush();

private:
    ServerLink::SendBatch batch_;
    std::vector<std::size_t> sent_;
};
// The same, with the frames for the TLS link held in `burst`.
void FilterGameFrame(std::span<const std::uint8_t> frame, GameBurst& burst);

// --- the join thread's body
void RunSession(const std::string& address, std::uint16_t port);

// --- the server's packets to the game
void Dispatch(const Packet& packet);
// The server link's receive loop: the same, but what this writes to the game is held and goes
// out with the writes of the packets that follow, in one send, when the link next waits for
// the server (FlushHeldWrites), when another thread writes, or once enough is held.
void DispatchFromLink(const Packet& packet);
void FlushHeldWrites();
void DispatchServerPacket(const Packet& packet);
void SendToGame(Wire::PacketId id, std::span<const std::uint8_t> body);
void ForwardToGame(Wire::PacketId id, std::span<const std::uint8_t> body, std::uint64_t arrival_us);
void DeliverClientLua(Wire::PacketId id, std::span<const std::uint8_t> body);
void SetClientLuaOnCommandChannel(bool on);
bool TakeClientLuaFlag();
// The game asked for clock service: relayed packets carry arrival stamps from now on. True the
// first time in the process.
bool SetClockService();
void ResetQueues();

// Connects the relay and the command channel to the join, the server link and the run's end.
// Called by start-up before the relay listener starts and the start-up join runs.
void InstallChannels();

}  // namespace Relay
