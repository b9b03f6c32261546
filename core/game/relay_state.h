// The relay's state for one run (the run object owns it), shared by its listener, its delivery
// and its session runner. It owns no socket: the listening socket is the one the ports reserved,
// and the game's connection belongs to the listener's turn, which closes it; the state only
// names them while they are in use, and the listener is joined before the state goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "game/relay.h"

namespace Relay::Detail {

struct KeptClientLua {
    Wire::PacketId id = 0;
    std::vector<std::uint8_t> body;
};

struct State {
    // The session's side, from the listener's start to its join.
    std::atomic<ServerSide*> server{nullptr};

    std::atomic<Net::Socket> listen_socket{Net::kInvalidSocket};
    std::atomic<bool> traffic_up{false};

    std::mutex thread_lock;
    std::thread accept_thread;

    // Taken before the relay lock, never after it.
    std::mutex connection_lock;
    Net::Socket connection = Net::kInvalidSocket;

    // Every write to the game happens under it, so frames never interleave on the channel.
    std::mutex relay_lock;
    Net::Socket game_socket = Net::kInvalidSocket;  // set through SetGameSocketLocked
    std::deque<std::vector<std::uint8_t>> pending;
    std::size_t pending_bytes = 0;
    std::int64_t first_pending_at_ns = 0;
    bool pending_warned = false;
    std::uint64_t pending_dropped = 0;
    // Frames of the link thread's current burst for `game_socket`; a frame of any other writer
    // sends them first, so the order on the channel stays the order of writing.
    std::vector<std::uint8_t> held;
    std::vector<KeptClientLua> kept_client_lua;
    std::size_t kept_bytes = 0;
    std::uint64_t kept_dropped = 0;

    std::atomic<bool> client_lua_on_command{false};
    std::atomic<bool> clock_service{false};
};

State& RelayState();

// Sends every pending frame, then the kept client code; the relay lock is held.
void FlushQueuedLocked();
void FlushClientLuaLocked();
// Sends the link thread's held frames to the game.
void FlushHeldLocked();
// The game's connection changes; what was held for the one before is dropped.
void SetGameSocketLocked(Net::Socket socket);
// Writes one frame or queues it; the relay lock is held.
void WriteToGameLocked(const std::vector<std::uint8_t>& frame);

}  // namespace Relay::Detail
