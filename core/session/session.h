// One join at a time: start it on its own thread, end it, wait for its thread, let the game take
// over the launcher's join, and decide, for the start-up join only, which exit code a failed
// join gives the run. The per-join record itself is base/session_state.h.
#pragma once

#include <cstdint>
#include <string>

#include "base/net.h"
#include "base/session_control.h"

namespace Session {

// What a join runs on its thread and where its notices for the player go. The run gives its
// joins one (the game's channels, core/session/channels.h) when it builds them; it outlives
// every join thread of the run.
class Runner {
public:
    virtual ~Runner() = default;
    // The join thread's work for the resolved address: the server link, the join driver and,
    // in a whole run, the relay.
    virtual void RunSession(const std::string& address, std::uint16_t port) = 0;
    // A notice the player sees in the game.
    virtual void SendNotice(const std::string& text) = 0;
};

// The joins without the game's channels (the join's own tests, a join outside a run): the
// server link with the join driver alone, and notices only logged.
class LinkRunner : public Runner {
public:
    void RunSession(const std::string& address, std::uint16_t port) override;
    void SendNotice(const std::string& text) override;
};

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
