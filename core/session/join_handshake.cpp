// The handshake on a fresh server link, on the server-link thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "content/mod_list.h"
#include "directory/authorize.h"
#include "directory/join_ticket.h"
#include "directory/permit_error.h"
#include "session/check_at_join.h"
#include "link/body.h"
#include "link/catalogue.h"
#include "link/server_link.h"
#include "base/end.h"
#include "session/join.h"
#include "base/log.h"
#include "base/options.h"
#include "base/run_part.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Join {
namespace {

QueuePlace& Q() { return Core::RunPart<QueuePlace>::Current(); }

bool Send(Wire::PacketId id, std::span<const std::uint8_t> body) { return ServerLink::Send(id, body); }
bool SendEmpty(Wire::PacketId id) { return ServerLink::Send(id, {}); }
// The span points into `text` and copies nothing, so the string must live until the send returns.
// A temporary passed in the same expression, as for the Hello, lives just long enough.
std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A server that finished TLS and then says nothing must not hold the join for ever: the wait for
// its first answers is bounded, and running out of it ends the join as a lost connection.
std::string SilenceText() { return "The server stopped answering during the handshake"; }

// Silent means that the watch ran out and has already raised the terminate flag; Failed means that
// the read ended without a packet before that. The callers show a different text for each.
enum class Wait { Packet, Failed, Silent };

// Ends the session's reads once the bound has passed without a packet. A bound on the wait for
// readability alone is not enough: a TLS record that holds no frame (a session ticket) makes
// the socket readable, and the frame read that follows would then wait for ever.
class SilenceWatch {
public:
    // The thread starts inside the initializer list and uses the mutex, the condition and both
    // flags at once, so these have to be constructed before it.
    explicit SilenceWatch(int ms)
        : thread_([this, ms] {
              std::unique_lock<std::mutex> lock(mutex_);
              // With the predicate, `wait_for` gives false only if the time has passed and `done_`
              // is still false. A spurious wake-up therefore goes back to waiting and does not end
              // the session.
              if (!wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) {
                  fired_ = true;
                  Session::CurrentState().terminate.store(true);
              }
          }) {}
    // Setting `done_` under the mutex closes the gap between the thread's check of the flag and
    // its sleep, in which a notification would be lost. The join then ensures that the thread no
    // longer uses the members when they are destroyed.
    ~SilenceWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;
    bool fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    // Keep this the last member: members are constructed in the order of declaration, and the
    // thread uses the ones above from its first instruction.
    std::thread thread_;
};

// Reads one packet with the watch running beside it.
Wait ReceiveBounded(Packet& out) {
    SilenceWatch watch(Core::GetTimings().handshake_silence_ms);
    const bool received = ServerLink::ReceivePacket(out);
    // Asked before the result of the read: once the watch has fired, the session is marked as
    // terminated, so even a packet that came in at the last moment counts as silence.
    if (watch.fired()) return Wait::Silent;
    return received ? Wait::Packet : Wait::Failed;
}

// Ends the join as a lost connection. The end kind stays as the driver set it, unlike in
// `RefuseForProtocol`, which turns it into a refusal.
void EndAsLost(const std::string& text) {
    Session::LogJoin("handshake: " + text);
    Log::Error(text);
    UiState::SetDisconnected(text);
    DropConnection();
    Session::SendNotice(text);
}

// For a packet of the wrong kind at a given step. Like `EndAsLost` it leaves the end kind alone,
// but it writes no log line of its own.
void Unexpected(const std::string& text) {
    UiState::SetDisconnected(text);
    DropConnection();
    Session::SendNotice(text);
}

// The server's reply to the authorization, or false with the join ended.
bool Authorize(const Packet& challenge, const Directory::JoinTicket::Taken& ticket, bool may_queue, Packet& reply) {
    // Each failure in here, from a wrong first packet to a lost reply, becomes an exception, so
    // that one handler forgets the session, tells the interface and the game, and drops the
    // connection. Malformed JSON from the server takes the same way, because `parse` throws on it.
    try {
        if (!challenge.Is(Wire::Id::AuthChallenge))
            throw Permit::Error("This server does not support Korvat authorization; update the server");
        const nlohmann::json request = nlohmann::json::parse(challenge.body.begin(), challenge.body.end());
        const nlohmann::json answer =
            Permit::AuthorizeJoin(request, ticket.ticket, ServerLink::PeerFingerprint(), may_queue);
        // The `replace` handler puts a substitute character where a string is not valid UTF-8;
        // with the default handler `dump` would throw there.
        const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!Send(Wire::Id::Authorization, Bytes(text))) throw Permit::Error("Connection lost during Korvat authorization");
        const Wait wait = ReceiveBounded(reply);
        if (wait == Wait::Silent) throw Permit::Error(SilenceText());
        if (wait == Wait::Failed) throw Permit::Error("Connection lost during Korvat authorization");
    } catch (const SessionFinishedException&) {
        throw;  // the run has ended: not a failure of the authorization
    } catch (const std::exception& e) {
        Permit::ForgetSession();
        UiState::SetDisconnected(e.what());
        DropConnection();
        Session::SendNotice(e.what());
        return false;
    }
    // `CheckRefused` has already reported the refusal and dropped the connection, so only the
    // permit session is left to forget here.
    if (CheckRefused(reply)) {
        Permit::ForgetSession();
        return false;
    }
    return true;
}

// Skips queue updates and pongs by way of `AwaitReply`, so a join that waits in the queue gets
// through this step as well.
bool WaitForCheckRequest(Packet& out) {
    if (!AwaitReply(out)) {
        Session::SendNotice(kConnectionLostNotice);
        return false;
    }
    if (CheckRefused(out)) return false;
    Session::LogJoin("handshake: the server is asking how strictly to check the game install");
    if (!out.Is(Wire::Id::CheckRequest)) {
        Unexpected("Unexpected reply after the welcome");
        return false;
    }
    return true;
}

// The body is one byte of flags followed by the list's text. Bit 0 marks an encrypted list and bit
// 1 the support for resumed downloads: flags 2 is a plain list with resume, while flags 3 is
// refused for bit 0 before bit 1 is looked at.
bool ReadModList(const Packet& packet, std::string& mod_list) {
    std::uint8_t flags = 0;
    try {
        Wire::PacketReader reader(packet.body);
        flags = reader.ReadU8();
        const auto rest = reader.ReadRest();
        mod_list.assign(rest.begin(), rest.end());
    } catch (const Wire::PacketError&) {
        Log::Error("Malformed mod list packet from the server");
        // Ends the join as refused, so a start-up join ends the run with 1 and this text
        // instead of looking like a session that simply ended.
        RefuseForProtocol("Malformed mod list from the server");
        return false;
    }
    if (flags & 1) {
        const std::string text =
            "This server sends its mods encrypted, which this launcher no longer reads. The server needs an update, or "
            "[Content] Encrypt turned off.";
        Log::Error(text);
        RefuseForProtocol(text);
        return false;
    }
    ContentSync::SetResumeSupported((flags & 2) != 0);
    return true;
}


}  // namespace


// The order is fixed: protocol number, marker, name. With `may_queue` false and an empty name the
// body is the protocol number alone. The string is only a container for bytes; it is built from
// iterators, so the marker's zero byte does not cut it short.
std::string HelloBody(bool may_queue, const std::string& player_name) {
    Wire::PacketWriter body;
    body.WriteU16(Wire::Id::kProtocolNumber);
    if (may_queue) {
        body.WriteU8(0x00);
        body.WriteU8(0x01);
    }
    if (!player_name.empty()) body.WriteTail(player_name);
    const auto bytes = body.Take();
    return std::string(bytes.begin(), bytes.end());
}

// Hello and Identity go out back to back, and only then is the first answer read. Each later step
// depends on the one before it, and the first that fails ends the handshake with false. Only a
// true result means that `mod_list` was filled from the server's packet.
bool Handshake(std::string& mod_list) {
    // Cleared first, so that a handshake that ends before the mod list does not leave the value of
    // an earlier join in place.
    ContentSync::SetResumeSupported(false);
    const Directory::JoinTicket::Taken ticket = Directory::PendingJoinTicket().Take();
    // Worked out once and used for both the Hello and the authorization, so that the two agree on
    // whether this join may queue.
    const bool may_queue = ticket.account || Core::CurrentOptions().account_ticket;
    const std::string& name = Core::CurrentOptions().name;

    Session::LogJoin(std::string("handshake: sending Hello (protocol ") + std::to_string(Wire::Id::kProtocolNumber) +
                     ", name " + (name.empty() ? "<none, server assigns one>" : name) +
                     (may_queue ? ", may wait in the server's queue" : "") + ")");
    if (!Send(Wire::Id::Hello, Bytes(HelloBody(may_queue, name)))) {
        Session::LogJoin("handshake: the connection died while sending Hello");
        Session::SendNotice(kConnectionLostNotice);
        return false;
    }
    Session::LogJoin(std::string("handshake: sending Identity (") +
                     (ticket.ticket.empty() ? "requesting signed host identity" : "with a supplied join ticket") + ")");
    if (!Send(Wire::Id::Identity, Bytes(kIdentity))) {
        Session::LogJoin("handshake: the connection died while sending Identity");
        Session::SendNotice(kConnectionLostNotice);
        return false;
    }

    Session::LogJoin("handshake: waiting for the server's Welcome");
    Packet challenge;
    // This wait and the one for the authorization's reply are the two bounded by the silence
    // watch. The later ones go through `AwaitReply`, which sends pings instead.
    const Wait first = ReceiveBounded(challenge);
    if (first == Wait::Silent) {
        EndAsLost(SilenceText());
        return false;
    }
    if (first == Wait::Failed) {
        Session::LogJoin("handshake: the connection died while waiting for Welcome - the server closed it without a "
                         "reason, or the session was ended from this side");
        Session::SendNotice(kConnectionLostNotice);
        return false;
    }
    // Checked before the authorization, which would otherwise take a refusal for a server without
    // support and hide the server's own reason.
    if (CheckRefused(challenge)) return false;

    Packet reply;
    if (!Authorize(challenge, ticket, may_queue, reply)) return false;
    // A queued join has no Welcome yet but still goes on with the install check and the mod list,
    // so that its downloads can run while it waits. The `queued` flag makes the driver call
    // `WaitInQueue` later, and the Welcome is read there.
    if (reply.Is(Wire::Id::QueuePosition)) {
        Session::CurrentState().queued.store(true);
        Session::LogJoin("handshake: the server is full - this join waits in its queue");
        OnQueueUpdate(reply);
    } else if (reply.Is(Wire::Id::Welcome)) {
        if (!ReadWelcome(reply)) return false;
    } else {
        Unexpected(kAuthenticationFailed);
        return false;
    }

    Packet check;
    if (!WaitForCheckRequest(check)) return false;
    if (!CheckAtJoin(check)) return false;

    Session::LogJoin("handshake: install check answered, asking for the mod list");
    const std::uint8_t request[] = {2};
    if (!Send(Wire::Id::ModListRequest, request)) {
        Session::SendNotice(kConnectionLostNotice);
        return false;
    }
    Packet list;
    if (!AwaitReply(list)) {
        Session::SendNotice(kConnectionLostNotice);
        return false;
    }
    if (CheckRefused(list)) return false;
    if (!list.Is(Wire::Id::ModList)) {
        Unexpected("Unexpected reply to the mod list request");
        return false;
    }
    return ReadModList(list, mod_list);
}

// Reached from the handshake, or from `WaitInQueue` for a join that was queued first. A body that
// cannot be parsed ends the join as a failed authentication, and then neither the client id nor
// the welcome is stored.
bool ReadWelcome(const Packet& packet) {
    ServerLink::WelcomeBody welcome;
    if (!ServerLink::ParseWelcome(packet.body, welcome)) {
        UiState::SetDisconnected(kAuthenticationFailed);
        DropConnection();
        Session::SendNotice(kAuthenticationFailed);
        return false;
    }
    Session::CurrentState().client_id.store(welcome.client_id);
    ServerLink::StoreWelcome(welcome);
    Log::Debug("Welcome received, client id " + std::to_string(welcome.client_id));
    Session::LogJoin("handshake: Welcome, we are client " + std::to_string(welcome.client_id) +
                     (welcome.has_token ? " (the server offers session resume)" : ""));
    return true;
}

// Only recognises a refusal and records its reason, which is the whole body; ending the join is
// left to the caller. The manifest transfer uses it directly because it needs the text for its own
// error.
bool TakeRefusalReason(const Packet& packet, std::string& reason) {
    if (!packet.Is(Wire::Id::ServerRefusal)) return false;
    reason.assign(packet.body.begin(), packet.body.end());
    Session::SetReason(reason);
    return true;
}

// True means that the join is already over and reported, so the caller has only to return, without
// a notice of its own.
bool CheckRefused(const Packet& packet) {
    std::string reason;
    if (!TakeRefusalReason(packet, reason)) return false;
    Session::LogJoin("handshake: the server REFUSED the join - \"" + reason + "\"");
    // Stored before the terminate flag goes up, so that a thread that sees the flag also finds the
    // end kind `Refused`.
    Session::CurrentState().end_kind.store(Session::EndKind::Refused);
    UiState::SetDisconnected(reason);
    DropConnection();
    Session::SendNotice(reason);
    return true;
}

// Raises the flag and logs; nothing is closed at this point.
void DropConnection() {
    Session::CurrentState().terminate.store(true);
    Log::Net("connection terminated");
}

void RefuseForProtocol(const std::string& message) {
    Session::SetReason(message);
    Session::CurrentState().end_kind.store(Session::EndKind::Refused);
    UiState::SetDisconnected(message);
    DropConnection();
    Session::SendNotice(message);
}

// Has no limit on the total time: each slice without a packet sends a Ping, and the wait goes on
// as long as that succeeds. A read that fails for another reason, or a Ping that cannot be sent,
// gives false. The notice is then up to the caller.
bool AwaitReply(Packet& out) {
    const int slice = Core::GetTimings().join_reply_slice_ms;
    for (;;) {
        bool timed_out = false;
        if (!ServerLink::ReceivePacketWithin(out, slice, timed_out)) {
            if (timed_out && SendEmpty(Wire::Id::Ping)) continue;
            return false;
        }
        if (out.Is(Wire::Id::QueuePosition)) {
            OnQueueUpdate(out);
            continue;
        }
        if (out.Is(Wire::Id::Pong)) continue;
        return true;
    }
}

void OnQueueUpdate(const Packet& packet) {
    // Position and total take two bytes each; what follows is the note, which may be empty.
    if (packet.body.size() < 4) {
        Log::Debug("(Queue) a malformed Queued frame; the place stays as it was");
        return;
    }
    Wire::PacketReader reader(packet.body);
    const std::uint16_t position = reader.ReadU16();
    const std::uint16_t total = reader.ReadU16();
    const auto rest = reader.ReadRest();
    const std::string note(rest.begin(), rest.end());
    // Position 0 is not shown as a place: the previous text and the interface stay unchanged.
    if (position == 0) return;
    const std::string text = QueuePlaceText(position, total, note);
    {
        QueuePlace& q = Q();
        // The lock has to end with this block. `QueueDetail` below takes the same mutex through
        // `QueuePlaceTextNow`, and locking it twice on one thread would hang.
        std::lock_guard<std::mutex> lock(q.mutex);
        q.text = text;
    }
    Log::Core("In the server's join queue: " + text);
    UiState::SetQueue(position, total, note);
    // Only `WaitInQueue` turns this on. An update that comes during the downloads is stored and
    // sent to the queue display, but does not overwrite the loading detail.
    if (Q().detail_active.load()) UiState::Set(UiState::Loading, QueueDetail());
}

// Position 3, total 12 and the note "event" give "3 of 12 - event"; without a note it is "3 of
// 12".
std::string QueuePlaceText(std::uint16_t position, std::uint16_t total, const std::string& note) {
    std::string text = std::to_string(position) + " of " + std::to_string(total);
    if (!note.empty()) text += " - " + note;
    return text;
}

// Returns a copy made under the lock, so the caller can use it while the link thread stores a new
// place.
std::string QueuePlaceTextNow() {
    QueuePlace& q = Q();
    std::lock_guard<std::mutex> lock(q.mutex);
    return q.text;
}

void ClearQueuePlaceText() {
    QueuePlace& q = Q();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.text.clear();
}

std::string QueueDetail() {
    const std::string place = QueuePlaceTextNow();
    return place.empty() ? "Waiting in the join queue" : "Waiting in the join queue: " + place;
}

void SetQueueDetailActive(bool active) { Q().detail_active.store(active); }

}  // namespace Join
