// One join at a time: start it on its own thread, end it, wait for its thread, let the game take
// over the launcher's join, and decide, for the start-up join only, which exit code a failed
// join gives the run. The per-join record itself is base/session_state.h.
#pragma once

#include <cstdint>
#include <string>

#include "base/net.h"
#include "base/session_calls.h"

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

// Tells the game a notice through the run's runner; without a command channel the notice is
// only logged (Debug).
void SendNotice(const std::string& text);

void Join(const std::string& host, std::uint16_t port, bool launcher_join);
// Safe from any thread, idempotent. It joins the folder watcher's and the verification's
// threads, so it never runs their stops on one of those threads (see MarkJoinedThread).
void Terminate();
void WaitPrevious();
bool AttachGame(const std::string& host, std::uint16_t port);
bool IsHoldingForGame();

// A thread that Terminate stops and joins (the folder watcher, the re-check thread) marks
// itself; a Terminate that runs on such a thread ends the session but leaves the stops of
// those threads to the next Terminate, join or the run's end on another thread, because a
// thread cannot join itself.
void MarkJoinedThread();
bool OnJoinedThread();

// What the layers below ask of the session, answered by the functions above and the presence.
// The run hands one to them at its start (Core::SessionCallsSlot); it holds nothing, so one
// serves every run.
class LowerCalls final : public Core::SessionCalls {
public:
    void SendNotice(const std::string& text) override;
    void Join(const std::string& host, std::uint16_t port) override;
    void Terminate() override;
    void WaitPrevious() override;
    bool AttachGame(const std::string& host, std::uint16_t port) override;
    bool IsHoldingForGame() override;
    void SetMap(const std::string& text) override;
    void SetPlayers(std::int32_t players, std::int32_t max_players) override;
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
