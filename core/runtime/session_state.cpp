#include "runtime/session_state.h"

#include <chrono>

#include "runtime/log.h"

namespace Session {
namespace {

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

State& CurrentState() {
    static State state;
    return state;
}

JoinRecord& CurrentJoin() {
    static JoinRecord record;
    return record;
}

void MarkJoinStarted() { CurrentJoin().started_at_us.store(NowMicros()); }

void LogJoin(const std::string& text) {
    // Truncating division keeps a negative difference signed, as the line shows it.
    const std::int64_t ms = (NowMicros() - CurrentJoin().started_at_us.load()) / 1000;
    Log::Debug("join +" + std::to_string(ms) + " ms | " + text);
}

}  // namespace Session
