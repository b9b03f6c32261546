// What the subsystems below the session ask of it: start or end a join, let the game take over
// the launcher's join, tell the player something in the game, show the player count. Declared
// here, at the bottom, so that the game bridge, the link and the checks can call up without
// including the session layer; the session layer defines every one of them.
#pragma once

#include <cstdint>
#include <string>

namespace Session {

// Tells the game a notice; without a command channel the notice is only logged (Debug).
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

}  // namespace Session

namespace Presence {

// The server's map text ("" when the session ends) and player count for the rich presence.
void SetMap(const std::string& text);
void SetPlayers(std::int32_t players, std::int32_t max_players);

}  // namespace Presence
