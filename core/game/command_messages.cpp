// The catalogue of the command channel: what the game asks and how the launcher answers, and
// what the launcher's subsystems tell the game.
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "directory/authorize.h"
#include "game/clock_sync.h"
#include "game/command_channel.h"
#include "game/relay.h"
#include "link/body.h"
#include "base/end.h"
#include "base/log.h"
#include "base/options.h"
#include "base/session_calls.h"
#include "base/session_state.h"
#include "base/text.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace CommandChannel {
namespace {

// First payload byte of every packet sent from here, and the one value Dispatch lets through.
constexpr std::uint8_t kCategory = 7;

void Reply(std::uint8_t sub_code, const Wire::PacketWriter& body) { Send(Wire::MakeId(kCategory, sub_code), body.Body()); }

// Consumes everything still unread, so fixed-size fields must be read before it.
std::string RestText(Wire::PacketReader& reader) {
    const auto rest = reader.ReadRest();
    return std::string(rest.begin(), rest.end());
}

// The port comes first because the host has no length of its own and fills the rest of the body.
// AttachGame is asked first; a new join starts only when it declines.
void OnJoinRequest(Wire::PacketReader& reader) {
    const std::uint16_t port = reader.ReadU16();
    const std::string host = RestText(reader);
    if (!Core::CurrentSession().AttachGame(host, port)) Core::CurrentSession().Join(host, port);
}

void OnModLoaded(Wire::PacketReader& reader) {
    const std::string name = RestText(reader);
    if (name.empty()) return;
    // Only a name not reported before confirms: content sync waits for one confirmation per mod.
    if (Session::GameNames().count(name) != 0) return;
    // The name is recorded before the flag is raised, so whoever waits on the flag finds the name
    // already there.
    Session::AddGameName(name);
    Session::CurrentState().game_confirmed.store(true);
}

void OnClockRequest(Wire::PacketReader& reader) {
    // Separate statements fix the order of the two reads: low half first, then high. A low half of
    // 5 and a high half of 1 make 4294967301.
    const std::uint64_t low = reader.ReadU32();
    const std::uint64_t high = reader.ReadU32();
    const std::uint64_t game_stamp = low | high << 32;
    const std::uint64_t now = MonotonicMicros();
    const ClockSync::EstimateValue estimate = ClockSync::Estimate();
    Wire::PacketWriter body;
    body.WriteU64(game_stamp);
    body.WriteU64(now);
    // A negative offset travels as its two's complement bits, so -1 goes out as 64 one bits. The
    // byte after it tells a real offset of 0 from having no estimate.
    body.WriteU64(static_cast<std::uint64_t>(estimate.valid ? estimate.offset_us : 0));
    body.WriteU8(estimate.valid ? 1 : 0);
    // On before the reply goes out: every packet the game reads after its reply is stamped.
    const bool first = Relay::SetClockService();
    Reply(20, body);
    if (first) Log::Debug("(Command) game asked for clock service; relay frames will carry arrival stamps");
}

// Sends one reply whether the authorization succeeds or throws a standard exception, so the game
// is not left waiting for an answer in either case.
void OnLocalAuthorization(Wire::PacketReader& reader) {
    nlohmann::json answer;
    try {
        answer = Permit::AuthorizeLocal(RestText(reader));
    } catch (const std::exception&) {
        // The reason stays inside: the game learns only that no authorization is available.
        answer = {{"error", "authorization_unavailable"}};
    }
    Wire::PacketWriter body;
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // would throw out of this function and no reply would go out.
    body.WriteTail(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    Reply(25, body);
}

// Answers one request whose header Dispatch has already checked. A body too short for its fields
// throws Wire::PacketError from the reader, which Dispatch turns into a dropped frame.
void Handle(std::uint8_t sub_code, Wire::PacketReader& reader) {
    Session::State& state = Session::CurrentState();
    Wire::PacketWriter body;
    switch (sub_code) {
        case 1: Reply(1, body); return;
        case 2: body.WriteU16(kProtocolReply); Reply(3, body); return;
        case 4: OnJoinRequest(reader); return;
        case 5:
            // Stored ahead of Terminate, so the reason is in place by the time the session starts
            // to end.
            state.end_kind.store(Session::EndKind::Left);
            Core::CurrentSession().Terminate();
            return;
        case 6: {
            std::string detail;
            const std::uint8_t code = UiState::Get(detail);
            body.WriteU8(code);
            body.WriteTail(detail);
            Reply(7, body);
            return;
        }
        case 8:
            body.WriteU32(static_cast<std::uint32_t>(state.ping_ms.load()));
            Reply(9, body);
            return;
        case 10: body.WriteTail(UiState::ServerText()); Reply(11, body); return;
        case 12: OnModLoaded(reader); return;
        // Ends the wait in AskGameReady: any nonzero byte counts as 1, and neither result can be
        // mistaken for its waiting value of 255.
        case 16: state.game_answer.store(reader.ReadU8() != 0 ? 1 : 0); return;
        case 19: OnClockRequest(reader); return;
        // Only the lowest bit decides: 3 switches it on, 2 switches it off.
        case 23: Relay::SetClientLuaOnCommandChannel((reader.ReadU8() & 1) != 0); return;
        case 24: OnLocalAuthorization(reader); return;
        default: return;  // the launcher's own ids and the token: ignored
    }
}

}  // namespace

// Handles a payload of category, sub-code and flags followed by the body. Malformed or unexpected
// frames are logged and dropped, which keeps the connection open. Exceptions other than
// Wire::PacketError leave this function and reach the frame loop.
void Dispatch(std::span<const std::uint8_t> payload) {
    // Exactly three bytes is valid and leaves an empty body, which is enough for requests such as
    // 1 or 6.
    if (payload.size() < 3) {
        Log::Debug("(Command) dropping malformed frame: frame payload shorter than cat+sub+flags");
        return;
    }
    if (payload[2] > 1) {
        Log::Debug("(Command) dropping malformed frame: reserved flag bits set");
        return;
    }
    const std::uint8_t category = payload[0];
    const std::uint8_t sub_code = payload[1];
    if (category != kCategory || sub_code == 0 || sub_code > 25) {
        Log::Debug("(Command) dropping unexpected packet (" + std::to_string(category) + ", " +
                   std::to_string(sub_code) + ")");
        return;
    }
    Wire::PacketReader reader(payload.subspan(3));
    try {
        Handle(sub_code, reader);
    } catch (const Wire::PacketError& e) {
        Log::Debug(std::string("(Command) dropping truncated frame: ") + e.what());
    }
}

void SendNotice(const std::string& text) {
    Wire::PacketWriter body;
    body.WriteTail(text);
    Send(Wire::MakeId(kCategory, 14), body.Body());
}

void SendModList(const std::vector<std::string>& names) {
    Wire::PacketWriter body;
    body.WriteStr16List(names);  // throws before anything is sent
    Send(Wire::MakeId(kCategory, 13), body.Body());
}

// Gives the display name only if the join goes to the configured server. With "h:10" configured,
// host h and port 10 yield the name, while port 11 yields an empty string. Hosts are compared as
// plain text, so another spelling of the same host does not match.
std::string ServerNameFor(const std::string& server, const std::string& server_name, const std::string& host,
                          std::uint16_t port) {
    if (server_name.empty()) return {};
    std::string server_host;
    std::uint16_t server_port = 0;
    if (!ParseHostPort(server, server_host, server_port)) return {};
    return server_host == host && server_port == port ? server_name : std::string{};
}

void SendJoinTarget() {
    const Session::JoinRecord& join = Session::CurrentJoin();
    // Without a recorded join there is no target to announce, and neither packet is sent.
    if (join.host.empty() || join.port == 0) return;
    Wire::PacketWriter target;
    target.WriteU16(join.port);
    target.WriteTail(join.host);
    Send(Wire::MakeId(kCategory, 18), target.Body());
    const Core::Options& options = Core::CurrentOptions();
    const std::string name = ServerNameFor(options.server, options.server_name, join.host, join.port);
    if (name.empty()) return;
    Wire::PacketWriter display;
    display.WriteTail(name);
    Send(Wire::MakeId(kCategory, 22), display.Body());
}

// Uses the sub-code and layout of the reply to request 6, a code byte and then text, so the game
// can read an unasked state change the same way.
void SendUdpState(bool down, const std::string& text) {
    Wire::PacketWriter body;
    body.WriteU8(down ? UiState::UdpDown : UiState::UdpUp);
    body.WriteTail(text);
    Send(Wire::MakeId(kCategory, 7), body.Body());
}

// Blocks until the game answers, the session is terminated or the run ends; there is no time limit
// besides these. The answer arrives through Dispatch, so the caller must be on a different thread
// from the frame loop. Anything but a yes also terminates the session.
bool AskGameReady() {
    Session::State& state = Session::CurrentState();
    // Reset before the question goes out: an answer to an earlier question is discarded, and a
    // quick new one cannot be overwritten.
    state.game_answer.store(255);
    Wire::PacketWriter body;
    body.WriteU8(1);
    Send(Wire::MakeId(kCategory, 15), body.Body());
    while (state.game_answer.load() == 255 && !state.terminate.load() && !Core::HasEnded())
        std::this_thread::sleep_for(std::chrono::milliseconds(Core::GetTimings().game_answer_step_ms));
    if (state.game_answer.load() == 1) return true;
    Core::CurrentSession().Terminate();
    return false;
}

}  // namespace CommandChannel
