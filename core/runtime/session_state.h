// The per-join record that every loop of a join polls, and the join's target. One process-wide
// record of each, reset at the start of every join. The flags are atomics that other threads
// read without a lock.
//
// This holds what the server link needs today (the terminate flag, the end of the session and
// the join's address); the session orchestration adds its own fields beside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Session {

enum class EndKind : std::uint8_t { Refused = 0, Ended = 1, Left = 2 };

struct State {
    std::atomic<bool> terminate{false};
    // The launcher itself ended a running session: the link then leaves the server in order.
    std::atomic<bool> ending_logged{false};
    std::atomic<EndKind> end_kind{EndKind::Ended};
};

State& CurrentState();

// Written by the join before its thread starts and cleared by the server link's reset; read by
// the link thread while it runs.
struct JoinRecord {
    std::string address_text;  // host as the caller gave it, ':', port
    std::string host;
    std::uint16_t port = 0;
    std::atomic<std::int64_t> started_at_us{0};  // monotonic clock
};

JoinRecord& CurrentJoin();

// Debug "join +<ms since the join started> ms | <text>".
void LogJoin(const std::string& text);
// Marks the start of the join for LogJoin's count.
void MarkJoinStarted();

}  // namespace Session
