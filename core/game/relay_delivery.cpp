// The server's packets on their way to the game: the launcher's own packets consumed, the rest
// written to the game in order, a backlog while no game is connected.
#include <chrono>
#include <string>

#include "game/clock_sync.h"
#include "game/command_channel.h"
#include "game/relay_state.h"
#include "link/body.h"
#include "link/catalogue.h"
#include "link/frame.h"
#include "link/little_endian.h"
#include "link/udp_link.h"
#include "base/log.h"
#include "base/run_part.h"
#include "base/session_calls.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Relay {
namespace Detail {

State& RelayState() { return Core::RunPart<State>::Current(); }

namespace {

// Set while the link thread dispatches one of its packets: its writes to the game are held.
thread_local bool t_holding = false;
// This thread has put frames in `held` since it last flushed them. Without any, the flush before
// a wait does not take the relay lock: a writer blocked on a game that stopped reading holds it,
// and the link thread must go on reading the server meanwhile.
thread_local bool t_held_some = false;
// Enough to take the per-send costs off a burst of small packets without delaying its first.
constexpr std::size_t kHeldBytes = 65536;

// The steady clock is used because the backlog's age must not jump when the system time is
// changed.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A failed send is not passed back to the caller. With `report` false it is silent too, so
// draining up to 512 frames into a broken connection does not log a line for each.
void SendFrameLocked(const std::vector<std::uint8_t>& frame, bool report) {
    int error = 0;
    if (!Net::SendAll(RelayState().game_socket, frame.data(), frame.size(), error) && report)
        Log::Error("(Game) send failed: error " + std::to_string(error));
}

std::string DroppedText(std::uint64_t frames, const char* what) {
    return "; " + std::to_string(frames) + " " + what + " dropped over the backlog's limit";
}

void QueueLocked(const std::vector<std::uint8_t>& frame) {
    State& s = RelayState();
    if (s.pending.empty()) s.first_pending_at_ns = NowNs();
    // A frame that does not fit is dropped and the older ones stay. A smaller one may still fit
    // later: at 16,777,000 bytes held, a frame of 300 would pass the limit of 16,777,216, but one
    // of 200 is taken.
    if (s.pending.size() < kMaxPendingFrames && s.pending_bytes + frame.size() <= kMaxPendingBytes) {
        s.pending.push_back(frame);
        s.pending_bytes += frame.size();
    } else {
        ++s.pending_dropped;
    }
    if (s.pending_warned) return;
    // No timer runs here: the age is checked as a frame is queued, so the warning comes with the
    // first frame after the limit, once per backlog.
    const std::int64_t waited_ms = (NowNs() - s.first_pending_at_ns) / 1000000;
    if (waited_ms > Core::GetTimings().relay_backlog_warn_ms) {
        std::string line = "(Game) traffic channel still not connected after 5s";
        if (s.pending_dropped != 0) line += DroppedText(s.pending_dropped, "frames");
        Log::Error(line);
        s.pending_warned = true;
    }
}

// The count of dropped frames is left alone, so the caller decides whether it was reported.
void ClearBacklogLocked() {
    State& s = RelayState();
    s.pending.clear();
    s.pending_bytes = 0;
    s.pending_warned = false;
    s.first_pending_at_ns = 0;
}

std::vector<std::uint8_t> EncodeFlagsZero(Wire::PacketId id, std::span<const std::uint8_t> body) {
    return Wire::EncodeFrame(body, id, 0);
}

}  // namespace

void FlushQueuedLocked() {
    State& s = RelayState();
    // The backlog is cleared below whether or not these sends worked; frames that failed are not
    // kept for another try.
    for (const auto& frame : s.pending) SendFrameLocked(frame, false);
    // Drops that the 5 s warning did not count yet are reported once, as the backlog drains.
    if (s.pending_dropped != 0)
        Log::Error("(Game) traffic channel connected" + DroppedText(s.pending_dropped, "frames"));
    s.pending_dropped = 0;
    ClearBacklogLocked();
}

void FlushClientLuaLocked() {
    State& s = RelayState();
    for (const auto& kept : s.kept_client_lua) SendFrameLocked(EncodeFlagsZero(kept.id, kept.body), true);
    s.kept_client_lua.clear();
    s.kept_bytes = 0;
}

// The held frames lie end to end in one buffer and leave in a single send. As with the other
// functions ending in Locked, the caller must hold relay_lock, since several threads share this
// buffer and the socket.
void FlushHeldLocked() {
    State& s = RelayState();
    if (s.held.empty()) return;
    SendFrameLocked(s.held, true);
    s.held.clear();
}

void SetGameSocketLocked(Net::Socket socket) {
    // Frames held for a connection that has gone are lost with it, as a send to it would be.
    RelayState().held.clear();
    RelayState().game_socket = socket;
}

void WriteToGameLocked(const std::vector<std::uint8_t>& frame) {
    State& s = RelayState();
    if (s.game_socket == Net::kInvalidSocket) {
        QueueLocked(frame);
        return;
    }
    // The drop count is tested as well because the backlog can be empty and still have losses to
    // report: a first frame larger than the byte limit is dropped without being queued.
    if (!s.pending.empty() || s.pending_dropped != 0) FlushQueuedLocked();
    if (t_holding) {
        s.held.insert(s.held.end(), frame.begin(), frame.end());
        t_held_some = true;
        // The whole buffer goes out, not just 65,536 bytes: 65,500 held plus a frame of 100 sends
        // 65,600.
        if (s.held.size() >= kHeldBytes) FlushHeldLocked();
        return;
    }
    // A write from a thread that does not hold must first send what the link thread has held, or
    // its frame would overtake earlier ones.
    FlushHeldLocked();
    SendFrameLocked(frame, true);
}

}  // namespace Detail

using Detail::RelayState;

void Dispatch(const Packet& packet) { DispatchServerPacket(packet); }

void DispatchFromLink(const Packet& packet) {
    // The destructor resets the flag even when the dispatch throws; otherwise later direct writes
    // of this thread would be held with nothing to flush them.
    struct Holding {
        Holding() { Detail::t_holding = true; }
        ~Holding() { Detail::t_holding = false; }
    } holding;
    DispatchServerPacket(packet);
}

void FlushHeldWrites() {
    // The flag belongs to this thread and may be out of date: another writer may have sent the
    // held frames already, and then the flush finds an empty buffer and does nothing.
    if (!Detail::t_held_some) return;
    std::lock_guard<std::mutex> lock(RelayState().relay_lock);
    Detail::FlushHeldLocked();
    Detail::t_held_some = false;
}

void SendToGame(Wire::PacketId id, std::span<const std::uint8_t> body) {
    // Encoding happens before the lock is taken, which keeps the time other writers wait short.
    const auto frame = Wire::EncodeFrame(body, id, 0);
    std::lock_guard<std::mutex> lock(RelayState().relay_lock);
    Detail::WriteToGameLocked(frame);
}

void ForwardToGame(Wire::PacketId id, std::span<const std::uint8_t> body, std::uint64_t arrival_us) {
    const auto frame = Wire::EncodeFrame(body, id, 0);
    // The stamp and its packet go out under one hold of the lock, so they stay adjacent.
    std::lock_guard<std::mutex> lock(RelayState().relay_lock);
    // An arrival of 0 means that the time is unknown, so the packet goes out without a stamp.
    if (arrival_us != 0 && RelayState().clock_service.load()) {
        std::uint8_t stamp[16];
        Wire::StoreU64(stamp, arrival_us);
        // The first eight bytes carry the local arrival time, the last eight the estimated server
        // time of that same moment.
        Wire::StoreU64(stamp + 8, ClockSync::ServerTimeAt(arrival_us, ClockSync::Estimate()));
        Detail::WriteToGameLocked(Wire::EncodeFrame(stamp, Wire::MakeId(7, 21), 0));
    }
    Detail::WriteToGameLocked(frame);
}

void DeliverClientLua(Wire::PacketId id, std::span<const std::uint8_t> body) {
    Detail::State& s = RelayState();
    std::lock_guard<std::mutex> lock(s.relay_lock);
    // The traffic connection comes first, then the command channel, and without either the code is
    // kept. The lock covers both the choice and the delivery, so the route cannot change halfway.
    if (s.game_socket != Net::kInvalidSocket) {
        Detail::WriteToGameLocked(Wire::EncodeFrame(body, id, 0));
        return;
    }
    if (s.client_lua_on_command.load()) {
        CommandChannel::Send(id, body);
        return;
    }
    if (s.kept_bytes + body.size() > kMaxKeptClientLuaBytes) {
        // Only the first drop is logged; the counter goes on and starts again at 0 in ResetQueues.
        if (s.kept_dropped++ == 0)
            Log::Error("(Game) the server's client code is over " + std::to_string(kMaxKeptClientLuaBytes) +
                       " bytes while the game is not connected; dropping the rest");
        return;
    }
    s.kept_client_lua.push_back({id, std::vector<std::uint8_t>(body.begin(), body.end())});
    s.kept_bytes += body.size();
}

void SetClientLuaOnCommandChannel(bool on) {
    Detail::State& s = RelayState();
    std::lock_guard<std::mutex> lock(s.relay_lock);
    s.client_lua_on_command.store(on);
    // With the traffic connection up nothing is handed over here, but the flag stays set and
    // applies to code that arrives once that connection is gone.
    if (!on || s.game_socket != Net::kInvalidSocket || s.kept_client_lua.empty()) return;
    Log::Debug("(Game) handing the server's client Lua to the game on the command channel");
    for (const auto& kept : s.kept_client_lua) CommandChannel::Send(kept.id, kept.body);
    s.kept_client_lua.clear();
    s.kept_bytes = 0;
}

// Reading and clearing are one atomic step, so of two callers at once just one can see the flag
// set.
bool TakeClientLuaFlag() { return RelayState().client_lua_on_command.exchange(false); }

bool SetClockService() { return !RelayState().clock_service.exchange(true); }

// Empties what waits for the game and forgets the clock samples. The socket, the held frames and
// the clock-service flag stay as they are, so an open connection goes on working.
void ResetQueues() {
    {
        Detail::State& s = RelayState();
        std::lock_guard<std::mutex> lock(s.relay_lock);
        s.pending.clear();
        s.pending_bytes = 0;
        s.first_pending_at_ns = 0;
        s.pending_warned = false;
        s.pending_dropped = 0;
        s.kept_client_lua.clear();
        s.kept_bytes = 0;
        s.kept_dropped = 0;
    }
    ClockSync::Reset();
}

namespace {

void OnPong(const Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 8) {
        Log::Debug("(Ping) ignoring un-stamped pong");
        return;
    }
    const std::uint64_t sent = Wire::LoadU64(body.data());
    // A packet without an arrival time is measured from now, which adds the time it waited before
    // being handled.
    const std::uint64_t arrival = packet.arrival_us != 0 ? packet.arrival_us : MonotonicMicros();
    // The order matters: the values are unsigned, so a sent time later than the arrival would wrap
    // to a huge difference. Round trips of ten seconds or more are ignored as well.
    const bool counts = arrival >= sent && arrival - sent < 10000000;
    // Microseconds become whole milliseconds: sent at 1,000,000 and back at 1,045,600 gives 45.
    const auto round_trip_ms = counts ? static_cast<std::int32_t>((arrival - sent) / 1000) : -1;
    auto& ping_ms = Session::CurrentState().ping_ms;
    if (body.size() >= 20) {
        const std::uint64_t server_time = Wire::LoadU64(body.data() + 8);
        const auto figure = static_cast<std::int32_t>(Wire::LoadU32(body.data() + 16));
        if (counts) ClockSync::AddSample(sent, arrival, server_time);
        // The server's own figure wins over the measured one. A negative figure, such as
        // 0xFFFFFFFF read as -1, falls back to the measurement, and if that does not count either,
        // the last ping stays.
        if (figure >= 0)
            ping_ms.store(figure);
        else if (counts)
            ping_ms.store(round_trip_ms);
        return;
    }
    if (counts) ping_ms.store(round_trip_ms);
}

std::string BodyText(const Packet& packet) { return std::string(packet.body.begin(), packet.body.end()); }

}  // namespace

// Works as a chain: packets meant for the launcher return early, some are noted and still passed
// on, and whatever is left reaches the game.
void DispatchServerPacket(const Packet& packet) {
    ServerSide* const server = RelayState().server.load();
    const Wire::PacketId id = packet.Id();
    if (id == Wire::Id::Pong) {
        OnPong(packet);
        return;
    }
    if (id == Wire::Id::ServerText) {
        UiState::SetServerText(BodyText(packet));
        const Session::State& state = Session::CurrentState();
        // When the launcher started the join and the game is not attached yet, the text is stored
        // but the state is not moved to Done.
        if (!state.launcher_join.load() || state.game_attached.load()) UiState::Set(UiState::Done, "");
        return;
    }
    if (id == Wire::Id::EndpointToken) {
        UdpLink::SetEndpointToken(BodyText(packet));
        return;
    }
    // The pointer may be null, and then such frames take the ordinary way to the game.
    if (server && server->RouteManifestFrame(packet)) return;
    // A refusal and a player count are recorded here without a return, so the game receives them
    // too.
    if (id == Wire::Id::ServerRefusal) {
        Session::CurrentState().end_kind.store(Session::EndKind::Refused);
        Session::SetReason(BodyText(packet));
        UiState::SetDisconnected(BodyText(packet));
    } else if (id == Wire::Id::PlayerCount && packet.body.size() >= 4) {
        // A body shorter than four bytes is not read, yet it is still forwarded.
        Core::CurrentSession().SetPlayers(Wire::LoadU16(packet.body.data()), Wire::LoadU16(packet.body.data() + 2));
    }
    if (id == Wire::Id::ClientLua || id == Wire::Id::ClientLuaMore) {
        DeliverClientLua(id, packet.body);
        return;
    }
    ForwardToGame(id, packet.body, packet.arrival_us);
}

}  // namespace Relay
