#include "session/session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "directory/authorize.h"
#include "directory/join_ticket.h"
#include "game/folder_watcher.h"
#include "game/relay.h"
#include "session/session_checks.h"
#include "link/catalogue.h"
#include "link/resolve.h"
#include "link/server_link.h"
#include "link/udp_link.h"
#include "base/end.h"
#include "base/run_part.h"
#include "session/join.h"
#include "base/log.h"
#include "base/options.h"
#include "session/joins.h"
#include "session/presence.h"
#include "base/session_state.h"
#include "base/text.h"
#include "base/ui_state.h"
#include "base/command_line.h"

namespace Session {
namespace {

// Marks a thread, not a run: the folder watcher's and the re-check thread's own flag.
thread_local bool t_joined_thread = false;

Joins& J() { return CurrentJoins(); }

void RunHook(const char* what, const std::function<void()>& hook) {
    if (!hook) return;
    try {
        hook();
    } catch (const std::exception& e) {
        Log::Error(std::string("(Session) ") + what + " failed: " + e.what());
    } catch (...) {
        Log::Error(std::string("(Session) ") + what + " failed");
    }
}

// An ended session shows idle unless it ended with a failure the player must read.
void ShowSessionOver() {
    std::string detail;
    const std::uint8_t code = UiState::Get(detail);
    if (code != UiState::Idle && code != UiState::ConnectFailed && code != UiState::Disconnected)
        UiState::Set(UiState::Idle, "");
}

bool HasThread() { return J().thread_exists.load(); }

// The defaults of joins outside a run; they hold nothing, so one of each serves every such state.
LinkRunner& LinkOnly() {
    static LinkRunner runner;
    return runner;
}

Join::JoinCheckOnly& CheckOnly() {
    static Join::JoinCheckOnly verifier;
    return verifier;
}

}  // namespace

Joins::Joins() : Joins(LinkOnly(), CheckOnly()) {}

Joins& CurrentJoins() { return Core::RunPart<Joins>::Current(); }

void LinkRunner::RunSession(const std::string& address, std::uint16_t port) { Join::RunWithoutRelay(address, port); }

void LinkRunner::SendNotice(const std::string& text) {
    Log::Debug("(Session) notice for the game (no game connected): " + text);
}

void SendNotice(const std::string& text) { J().runner.SendNotice(text); }

void Join(const std::string& host, std::uint16_t port, bool launcher_join) {
    // The run's end terminates the session and, at the very end, waits for its thread. Put in
    // place by every join, not once per process: a slot emptied after one run stays filled for
    // the next.
    Core::SetCloser(Core::Closer::TerminateSession, Terminate);
    Core::SetRunEndWait(Core::RunEndWait::PreviousSession, WaitPrevious);
    Terminate();
    WaitPrevious();
    ResetState();
    if (Core::HasEnded()) return;
    CurrentState().launcher_join.store(launcher_join);

    const std::string resolved = Net::ResolveHost(host);
    if (Core::HasEnded()) return;
    if (resolved.empty() || resolved == "DNS") {
        const std::string message = resolved.empty() ? "WSA failed to start" : "DNS Lookup Failed";
        UiState::Set(UiState::ConnectFailed, message);
        // Set directly, not through Terminate: the session never ran, so nothing is "ending".
        CurrentState().terminate.store(true);
        SendNotice(message);
        return;
    }

    JoinRecord& record = CurrentJoin();
    record.address_text = host + ":" + std::to_string(port);
    record.host = host;
    record.port = port;
    const std::string& display = Core::CurrentOptions().server_name;
    Presence::Start(display.empty() ? record.address_text : display, record.address_text);
    UiState::Set(UiState::Loading, "");
    MarkJoinStarted();
    if (Core::HasEnded()) return;
    {
        auto argument = std::make_unique<ThreadArgument>(ThreadArgument{resolved, port});
        Joins& joins = J();
        std::lock_guard<std::mutex> lock(joins.thread_lock);
        // A thread that cannot be created throws std::system_error to the caller.
        joins.thread = std::thread(ThreadMain, argument.get());
        joins.thread_exists.store(true);
        argument.release();  // owned by the thread from here on
    }
    if (Core::HasEnded()) Terminate();
    Log::Net("connecting to " + record.address_text);
    LogJoin("join started: " + record.address_text + " (resolved to " + resolved + "), protocol " +
            std::to_string(Wire::Id::kProtocolNumber) + ", ticket " +
            (Directory::PendingJoinTicket().HasTicket() ? "from the interface" : "after signed host verification") +
            ", pinned fingerprint " + (Core::CurrentOptions().server_fingerprint.empty() ? "no" : "yes"));
}

void JoinFromOptions() {
    const std::string server = Core::CurrentOptions().server;
    std::string host;
    std::uint16_t port = 0;
    if (server.empty()) return;
    // The options refuse such a server already; one that got past them still ends the run
    // rather than leaving it waiting for a game with no server to join.
    if (!ParseHostPort(server, host, port))
        Core::RefuseSetting(Core::kUnusableSetting,
                            "The server \"" + server + "\" is not host:port with a port from 1 to 65535");
    Join(host, port, true);
    while (!Core::HasEnded() && !CurrentState().terminate.load() && !CurrentState().holding.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Core::HasEnded() || CurrentState().holding.load()) return;
    // The join failed before it held the server: once its thread is done the end is final.
    WaitPrevious();
    FinishWithEndReason();
}

void Terminate() {
    {
        std::lock_guard<std::mutex> lock(J().session_lock);
        if (!CurrentState().terminate.load() && HasThread()) {
            LogJoin("session ending (Terminate set): anything failing after this line is a CONSEQUENCE of the "
                    "session ending, not a cause");
            CurrentState().ending_logged.store(true);
        }
        CurrentState().terminate.store(true);
        CurrentState().ping_ms.store(-1);
    }
    // A session that ends has no place in any queue: without this a join stopped while queued
    // would show its old place on the idle state and on every state of the next join.
    UiState::ClearQueue();
    ShowSessionOver();
    UiState::SetServerText("");

    if (OnJoinedThread()) {
        Log::Debug("(Session) ending the session from a thread it stops; its stop is left to the next end");
    } else {
        RunHook("stopping the folder watcher", [] { FolderWatcher::Stop(); });
        RunHook("stopping the session's verification", [] { Join::StopVerification(); });
    }
    RunHook("stopping the presence", [] { Presence::Stop(); });

    // The datagram link owns its socket and closes it under its own lock, so no sender can use
    // the number once it is closed; the close also makes a blocked receive return.
    RunHook("closing the UDP socket", [] { UdpLink::CloseForTerminate(); });
    ServerLink::CutIfNotUp();
}

void WaitPrevious() {
    Joins& joins = J();
    std::lock_guard<std::mutex> lock(joins.thread_lock);
    if (joins.thread.joinable()) {
        Log::Debug("Waiting for the previous session to finish");
        joins.thread.join();
        Log::Debug("Previous session finished");
    }
    joins.thread = std::thread();
    joins.thread_exists.store(false);
}

void ResetState() {
    std::lock_guard<std::mutex> lock(J().session_lock);
    if (Core::IsEmbedded() && Core::HasEnded()) {
        CurrentState().terminate.store(true);
        return;
    }
    ClearState();
    Permit::ForgetSession();
    // Under the session lock: the resets must not take it.
    RunHook("resetting the UDP link", [] { UdpLink::Reset(); });
    ServerLink::ResetState();
    RunHook("resetting the relay", [] { Relay::ResetQueues(); });
}

bool AttachGame(const std::string& host, std::uint16_t port) {
    State& state = CurrentState();
    if (!state.launcher_join.load() || state.terminate.load() || state.game_attached.load()) return false;
    const JoinRecord& record = CurrentJoin();
    if (host != record.host || port != record.port) return false;
    state.game_attached.store(true);
    LogJoin("the game attached to the join started before it");
    return true;
}

bool IsHoldingForGame() { return CurrentState().launcher_join.load() && !CurrentState().terminate.load(); }
bool IsEndingLogged() { return CurrentState().ending_logged.load(); }

void FinishWithEndReason() {
    std::string detail;
    const std::uint8_t code = UiState::Get(detail);
    const EndKind kind = CurrentState().end_kind.load();
    if (kind == EndKind::Refused) {
        std::string message = Reason();
        if (message.empty()) message = detail;
        if (message.empty()) message = "the server ended the session";
        Log::Error("the server refused the session: " + message);
        Core::Finish(1, message);
    }
    if (kind == EndKind::Left) {
        Log::Core("session over: left the server");
        Core::Finish(0, "left the server");
    }
    if (CurrentState().ending_logged.load()) {
        Log::Core("session over: the game ended the session");
        Core::Finish(0, "the game ended the session");
    }
    if (code == UiState::ConnectFailed || code == UiState::Disconnected) {
        const std::string message = detail.empty() ? "the connection to the server was lost" : detail;
        Log::Error("session over: " + message);
        Core::Finish(2, message);
    }
    Log::Core("session over");
    Core::Finish(0, "the session ended");
}

void ThreadMain(ThreadArgument* argument) {
    const std::unique_ptr<ThreadArgument> owned(argument);
    // Nothing may leave a thread body: an escaping exception ends the process.
    try {
        RunGuarded(owned->address, owned->port);
        // The join's own thread may have published a progress or queue detail just after a stop
        // from another thread set the idle state; once the thread is done that must not stand.
        if (CurrentState().terminate.load()) ShowSessionOver();
    } catch (const std::exception& e) {
        Log::Error(std::string("(Session) the join thread stopped on an error: ") + e.what());
        CurrentState().terminate.store(true);
    } catch (...) {
        Log::Error("(Session) the join thread stopped on an unknown error");
        CurrentState().terminate.store(true);
    }
}

void RunGuarded(const std::string& address, std::uint16_t port) {
    try {
        J().runner.RunSession(address, port);
    } catch (const SessionFinishedException&) {
        // The run has ended; Core::Finish recorded its end.
    }
}

void MarkJoinedThread() { t_joined_thread = true; }
bool OnJoinedThread() { return t_joined_thread; }

void LowerCalls::SendNotice(const std::string& text) { Session::SendNotice(text); }
void LowerCalls::Join(const std::string& host, std::uint16_t port) { Session::Join(host, port, false); }
void LowerCalls::Terminate() { Session::Terminate(); }
void LowerCalls::WaitPrevious() { Session::WaitPrevious(); }
bool LowerCalls::AttachGame(const std::string& host, std::uint16_t port) { return Session::AttachGame(host, port); }
bool LowerCalls::IsHoldingForGame() { return Session::IsHoldingForGame(); }
void LowerCalls::SetMap(const std::string& text) { Presence::SetMap(text); }
void LowerCalls::SetPlayers(std::int32_t players, std::int32_t max_players) {
    Presence::SetPlayers(players, max_players);
}

}  // namespace Session
