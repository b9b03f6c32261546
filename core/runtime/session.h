// One join at a time: start it on its own thread, end it, wait for its thread, let the game take
// over the launcher's join, and decide, for the start-up join only, which exit code a failed
// join gives the run. The per-join record itself is runtime/session_state.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/net.h"

namespace Session {

// What the join calls in the subsystems around it. Each owner installs its own member once,
// before the first join that needs it; an unset member is skipped.
struct Hooks {
    // The join thread's work: the server link, the join driver and the relay, for the resolved
    // address. Unset: the server link with the join driver alone (Join::RunWithoutRelay).
    std::function<void(const std::string& address, std::uint16_t port)> run_session;
    // Per-join resets, run under the session lock; they must not take it.
    std::function<void()> reset_udp;
    std::function<void()> reset_relay;
    // The terminate step's close of the session's datagram socket, which also makes a blocked
    // receive return. The UDP link owns the socket and closes it under its own lock, so no
    // sender can use the number once it is closed.
    std::function<void()> close_udp;
    // A notice the player sees in the game (the command channel).
    std::function<void(const std::string& text)> send_notice;
};
void SetHooks(Hooks hooks);
// Installs one member: the one hook of a subsystem, leaving the others as they are.
void UpdateHooks(const std::function<void(Hooks&)>& edit);
Hooks CurrentHooks();

// Tells the game a notice; without a command channel the notice is only logged (Debug).
void SendNotice(const std::string& text);

void Join(const std::string& host, std::uint16_t port, bool launcher_join);
void JoinFromOptions();
// Safe from any thread, idempotent. It joins the folder watcher's and the verification's
// threads, so it never runs their stops on one of those threads (see MarkJoinedThread).
void Terminate();
void WaitPrevious();
void ResetState();
bool AttachGame(const std::string& host, std::uint16_t port);
bool IsHoldingForGame();
bool IsEndingLogged();
[[noreturn]] void FinishWithEndReason();

// The join thread's body: runs the session and swallows the end of the run.
struct ThreadArgument {
    std::string address;
    std::uint16_t port = 0;
};
void ThreadMain(ThreadArgument* argument);
void RunGuarded(const std::string& address, std::uint16_t port);


// A thread that Terminate stops and joins (the folder watcher, the re-check thread) marks
// itself; a Terminate that runs on such a thread ends the session but leaves the stops of
// those threads to the next Terminate, join or the run's end on another thread, because a
// thread cannot join itself.
void MarkJoinedThread();
bool OnJoinedThread();

}  // namespace Session
