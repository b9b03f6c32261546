// The per-join record that every loop of a join polls, and the join's target. One of each per
// run (the run object owns them), reset at the start of every join (Session::ResetState). The flags are atomics
// that other threads read without a lock; the texts sit behind the record's own small lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace Session {

enum class EndKind : std::uint8_t { Refused = 0, Ended = 1, Left = 2 };

inline constexpr std::uint32_t kNoClientId = 0xFFFFFFFFu;

struct State {
    // The session must end; every loop of the join polls it.
    std::atomic<bool> terminate{false};
    // The launcher itself ended a running session: the link then leaves the server in order.
    std::atomic<bool> ending_logged{false};
    std::atomic<bool> game_confirmed{false};
    std::atomic<std::int32_t> ping_ms{-1};
    std::atomic<std::uint32_t> client_id{kNoClientId};
    std::atomic<EndKind> end_kind{EndKind::Ended};
    std::atomic<std::uint8_t> game_answer{255};
    // The launcher started this join itself (the start-up join).
    std::atomic<bool> launcher_join{false};
    // The join holds the server for the game; stays set until the next join.
    std::atomic<bool> holding{false};
    std::atomic<bool> game_attached{false};
    std::atomic<bool> queued{false};
};

State& CurrentState();
// The session is ending: its terminate flag is set, or the run's end has come (which comes a
// moment before the session's and already cuts every wait), so what fails now is the end's
// consequence, not a fault to report or to fall back from.
bool Ending();

// The texts of the record, each read and written whole under the record's text lock.
std::string Reason();
void SetReason(const std::string& reason);
std::string EndpointToken();
void SetEndpointToken(const std::string& token);
std::set<std::string> GameNames();
void AddGameName(const std::string& name);
// Empties the game's reported names and clears game_confirmed: the game connected anew.
void ForgetGameNames();
// Writes every field of the record to its default; the caller holds the session lock.
void ClearState();

// Written by the join before its thread starts and cleared by the server link's reset; read by
// the link thread while it runs.
struct JoinRecord {
    std::string address_text;  // host as the caller gave it, ':', port
    std::string host;
    std::uint16_t port = 0;
    std::atomic<std::int64_t> started_at_us{0};  // monotonic clock
};

JoinRecord& CurrentJoin();

// What the run object owns of the above: the record, its texts and the join's target.
struct Records {
    State state;
    struct Texts {
        std::mutex mutex;
        std::string reason;
        std::string endpoint_token;
        std::set<std::string> game_names;
    } texts;
    JoinRecord join;
};

// Debug "join +<ms since the join started> ms | <text>".
void LogJoin(const std::string& text);
// Marks the start of the join for LogJoin's count.
void MarkJoinStarted();

}  // namespace Session
