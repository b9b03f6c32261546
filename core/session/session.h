// One join at a time: start it on its own thread, end it, wait for its thread, let the game take
// over the launcher's join, and decide, for the start-up join only, which exit code a failed
// join gives the run. The per-join record itself is base/session_state.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/net.h"
#include "base/session_control.h"

namespace Session {

// What the join calls in the subsystems around it. Each owner installs its own member once,
// before the first join that needs it; an unset member is skipped.
struct Hooks {
    // The join thread's work: the server link, the join driver and the relay, for the resolved
    // address. Unset: the server link with the join driver alone (Join::RunWithoutRelay).
    std::function<void(const std::string& address, std::uint16_t port)> run_session;
    // A notice the player sees in the game (the command channel).
    std::function<void(const std::string& text)> send_notice;
};
void SetHooks(Hooks hooks);
// Installs one member: the one hook of a subsystem, leaving the others as they are.
void UpdateHooks(const std::function<void(Hooks&)>& edit);
Hooks CurrentHooks();

void JoinFromOptions();
void ResetState();
bool IsEndingLogged();
[[noreturn]] void FinishWithEndReason();

// The join thread's body: runs the session and swallows the end of the run.
struct ThreadArgument {
    std::string address;
    std::uint16_t port = 0;
};
void ThreadMain(ThreadArgument* argument);
void RunGuarded(const std::string& address, std::uint16_t port);


}  // namespace Session
