// The session core's rich presence in the Discord desktop client: the server, the map, the
// player count, the time since the join began and two buttons. The four entry points only
// change a shared record and wake one background thread, which does all the pipe work; none of
// them waits for Discord, and nothing here reaches the session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "korvat/presence.h"

namespace Presence {

// Settings, CurrentSettings, the IPC opcodes and frames: korvat/presence.h.

void Start(const std::string& name, const std::string& address);
void Stop();
// Ends and joins the presence thread once it has brought Discord up to date (a Stop before it
// clears the activity), closing the pipe; the next Start starts a new one. The run's end.
void Shutdown();
// The server's map text ("" when the session ends) and player count.
void SetMap(const std::string& text);
void SetPlayers(std::int32_t players, std::int32_t max_players);

// "/levels/west_coast_usa/info.json" -> "West Coast Usa".
std::string MapName(const std::string& text);
std::string UrlEncode(const std::string& text);
std::string BuildActivity(std::uint32_t pid, std::int64_t start_time, const std::string& name,
                          const std::string& address, const std::string& state, const std::string& map,
                          std::int32_t players, std::int32_t max_players, std::uint64_t nonce);

namespace Testing {
void ReplaceSettings(const Settings& settings);
void RestoreProductionSettings();
// Replaces how the presence thread is started (production: a detached std::thread); a starter
// that throws stands for a system that cannot make a thread. Empty restores the default.
void SetThreadStarter(std::function<void(std::function<void()>)> starter);
}  // namespace Testing

}  // namespace Presence
