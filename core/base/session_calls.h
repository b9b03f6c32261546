// What the layers below the session ask of it: start or end a join, let the game take over the
// launcher's join, tell the player something in the game, show the server's map and player count.
// The session implements it and the run hands it over at its start, so the game bridge, the
// links and the player's state reach up through this interface and never name a function of the
// layer above them.
#pragma once

#include <cstdint>
#include <string>

namespace Core {

class SessionCalls {
public:
    virtual ~SessionCalls() = default;
    // Tells the game a notice; without a command channel the notice is only logged (Debug).
    virtual void SendNotice(const std::string& text) = 0;
    // A join the game asked for (never the launcher's own join from its options).
    virtual void Join(const std::string& host, std::uint16_t port) = 0;
    // Ends the session. Safe from any thread, idempotent.
    virtual void Terminate() = 0;
    // Waits for the join thread of the session before.
    virtual void WaitPrevious() = 0;
    // The game takes over the launcher's join to this server; false when there is none to take.
    virtual bool AttachGame(const std::string& host, std::uint16_t port) = 0;
    // Whether a launcher join is waiting for the game.
    virtual bool IsHoldingForGame() = 0;
    // The rich presence: the server's map text ("" when the session ends) and the player count.
    virtual void SetMap(const std::string& text) = 0;
    virtual void SetPlayers(std::int32_t players, std::int32_t max_players) = 0;
};

// The run's slot for the session's calls: Core::Run holds an OwnedPart of it, made with the
// session's own, for its whole life. A part used without a run (its own tests, a benchmark) gets
// a slot whose calls only log: there is no session to reach.
struct SessionCallsSlot {
    SessionCallsSlot();
    explicit SessionCallsSlot(SessionCalls& given) : calls(given) {}
    SessionCallsSlot(const SessionCallsSlot&) = delete;
    SessionCallsSlot& operator=(const SessionCallsSlot&) = delete;

    SessionCalls& calls;
};

// The calls of the current run's session.
SessionCalls& CurrentSession();

}  // namespace Core
