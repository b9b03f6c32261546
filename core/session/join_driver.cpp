// The join driver on the server-link thread: the handshake, content sync with the mod list, the
// queue wait for a queued join, the installation, and for a join the launcher started itself
// the hold until the game attaches.
#include <chrono>

#include "content/content_sync.h"
#include "content/mod_list.h"
#include "content/join_side.h"
#include "game/command_channel.h"
#include "game/user_folder.h"
#include "link/catalogue.h"
#include "link/server_link.h"
#include "base/end.h"
#include "session/join.h"
#include "base/log.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Join {
namespace {

constexpr const char* kQueueLost = "Connection lost while waiting in the join queue";


// What content sync asks of this join: the link's replies, the command channel, the join's flag
// for the game's confirmation and the game's user folder.
class SyncSide final : public ContentSync::JoinSide {
public:
    bool AwaitReply(Packet& out) override { return Join::AwaitReply(out); }
    void SendJoinTarget() override { CommandChannel::SendJoinTarget(); }
    void SendModList(const std::vector<std::string>& names) override { CommandChannel::SendModList(names); }
    bool AskGameReady() override { return CommandChannel::AskGameReady(); }
    void SendNotice(const std::string& text) override { Session::SendNotice(text); }
    bool TakeGameConfirmed() override { return Session::CurrentState().game_confirmed.exchange(false); }
    std::filesystem::path UserFolder() override { return Game::UserFolder(); }
};

void EndQueueWait() {
    SetQueueDetailActive(false);
    ClearQueuePlaceText();
}

}  // namespace

bool WaitInQueue() {
    if (!ServerLink::Send(Wire::Id::ModsReadyWhileQueued, {})) {
        Session::SendNotice(kQueueLost);
        return false;
    }
    Session::LogJoin("mods ready, waiting in the server's queue for a place");
    SetQueueDetailActive(true);
    UiState::Set(UiState::Loading, QueueDetail());
    const int slice = Core::GetTimings().join_reply_slice_ms;
    for (;;) {
        Packet packet;
        bool timed_out = false;
        if (!ServerLink::ReceivePacketWithin(packet, slice, timed_out)) {
            if (timed_out && !Session::CurrentState().terminate.load() && ServerLink::Send(Wire::Id::Ping, {}))
                continue;
            EndQueueWait();
            Session::SendNotice(kQueueLost);
            return false;
        }
        if (packet.Is(Wire::Id::QueuePosition)) {
            OnQueueUpdate(packet);
            continue;
        }
        if (packet.Is(Wire::Id::Pong)) continue;
        if (CheckRefused(packet)) {
            EndQueueWait();
            return false;
        }
        if (packet.Is(Wire::Id::QueuePlaceGranted)) break;
        Log::Debug("(Queue) ignoring (" + std::to_string(packet.category) + ", " + std::to_string(packet.sub_code) +
                   ") while waiting for a place");
    }
    EndQueueWait();
    Session::CurrentState().queued.store(false);
    UiState::ClearQueue();
    Session::LogJoin("the server gave this join a place");
    Log::Core("The server has a place for you; joining");
    UiState::Set(UiState::Loading, "");
    Packet reply;
    if (!AwaitReply(reply)) {
        Session::SendNotice(kConnectionLostNotice);
        return false;
    }
    if (CheckRefused(reply)) return false;
    if (reply.Is(Wire::Id::Welcome)) return ReadWelcome(reply);
    UiState::SetDisconnected(kAuthenticationFailed);
    DropConnection();
    Session::SendNotice(kAuthenticationFailed);
    return false;
}

bool HoldUntilGameAttaches() {
    Session::State& state = Session::CurrentState();
    state.holding.store(true);
    Session::LogJoin("mods in place, holding the server until the game attaches");
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto next_keepalive = started + std::chrono::milliseconds(Core::GetTimings().join_hold_keepalive_ms);
    for (;;) {
        if (state.terminate.load() || state.game_attached.load()) return !state.terminate.load();
        const auto now = Clock::now();
        if (now - started >= std::chrono::milliseconds(Core::GetTimings().join_hold_timeout_ms)) {
            Log::Error("The game did not attach within 10 minutes; leaving the server");
            UiState::SetDisconnected("The game did not start in time");
            Session::Terminate();
            return false;
        }
        if (now >= next_keepalive) {
            next_keepalive = now + std::chrono::milliseconds(Core::GetTimings().join_hold_keepalive_ms);
            if (!ServerLink::Send(Wire::Id::Ping, {})) return false;
        }
        // Reading the link while holding notices a server that closes at once instead of at the
        // next keep-alive, and what the server sends meanwhile goes on to the game's backlog.
        Packet packet;
        bool timed_out = false;
        if (ServerLink::ReceivePacketWithin(packet, Core::GetTimings().poll_slice_ms, timed_out)) {
            ServerLink::Dispatch(std::move(packet));
        } else if (!timed_out) {
            return false;
        }
    }
}

namespace {

void RunJoin() {
    Session::State& state = Session::CurrentState();
    state.end_kind.store(Session::EndKind::Ended);
    std::string mod_list;
    if (!Handshake(mod_list)) return;
    Log::Debug("Mod info: " + mod_list);
    std::vector<ContentSync::Mod> mods;
    if (!ContentSync::ParseModList(mod_list, mods) && !mod_list.empty() && mod_list != "[]") {
        Log::Error("Unsupported mod list format from the server");
        // Refused rather than dropped: a start-up join then ends the run with 1 and this text
        // instead of looking like a session that simply ended.
        RefuseForProtocol("Unsupported mod list format from the server");
        return;
    }
    Session::LogJoin(state.queued.load() ? "mod list received, downloading while the join waits in the queue"
                                         : "mod list received, starting content sync - the join itself is done");
    SyncSide sync;
    if (!ContentSync::PrepareMods(mods, sync)) return;
    if (state.queued.load() && !WaitInQueue()) return;
    if (!state.launcher_join.load() || state.game_attached.load()) {
        ContentSync::SyncWithGame(mods, sync);
        return;
    }
    if (ContentSync::SyncWithoutGame(mods, sync) && HoldUntilGameAttaches()) ContentSync::HandOverToGame(sync);
}

}  // namespace

void Run() {
    // A file-system error, a failed digest or a text conversion deep in content sync must not
    // reach the link thread's own guard as a bare error: the player is told, and the session
    // ends as disconnected.
    try {
        RunJoin();
    } catch (const SessionFinishedException&) {
        throw;
    } catch (const std::exception& e) {
        const std::string text = std::string("The join failed: ") + e.what();
        Log::Error(text);
        UiState::SetDisconnected(text);
        Session::SendNotice(text);
        DropConnection();
    }
}

void RunWithoutRelay(const std::string& address, std::uint16_t port) {
    // No relay: the join alone, and what the server sends besides is dropped.
    class JoinPeer final : public ServerLink::Peer {
    public:
        void RunJoin() override { Run(); }
        void SendNotice(const std::string& text) override { Session::SendNotice(text); }
    } peer;
    ServerLink::Run(address, port, peer);
}

}  // namespace Join
