/*
 * Gives access to the current run's join record: flags as atomics, texts as copies taken under one
 * mutex. Each call finds the record again through RunPart, so it follows whichever run is attached
 * at that moment. ClearState resets the flags and texts but leaves the join's target and start
 * time alone.
 */
#include "base/session_state.h"

#include <chrono>
#include <mutex>

#include "base/end.h"
#include "base/log.h"
#include "base/run_part.h"

namespace Session {
namespace {

// A steady clock, so wall-clock changes don't disturb the join timings; its epoch is arbitrary and
// only differences mean anything.
std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using Texts = Records::Texts;

Records& Current() { return Core::RunPart<Records>::Current(); }
Texts& CurrentTexts() { return Current().texts; }

}  // namespace

State& CurrentState() { return Current().state; }

bool Ending() { return CurrentState().terminate.load() || Core::HasEnded(); }

std::string Reason() {
    Texts& t = CurrentTexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.reason;
}

void SetReason(const std::string& reason) {
    Texts& t = CurrentTexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.reason = reason;
}

std::string EndpointToken() {
    Texts& t = CurrentTexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.endpoint_token;
}

void SetEndpointToken(const std::string& token) {
    Texts& t = CurrentTexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.endpoint_token = token;
}

std::set<std::string> GameNames() {
    Texts& t = CurrentTexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.game_names;
}

void AddGameName(const std::string& name) {
    Texts& t = CurrentTexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.game_names.insert(name);
}

void ForgetGameNames() {
    {
        // The lock covers the names alone and is released before the flag is cleared, so another
        // thread can briefly see no names with game_confirmed still set.
        Texts& t = CurrentTexts();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.game_names.clear();
    }
    CurrentState().game_confirmed.store(false);
}

void ClearState() {
    // The atomics make State unassignable, so it can't be reset by assigning a fresh one: a new
    // field needs its own line here.
    State& s = CurrentState();
    s.terminate.store(false);
    s.ending_logged.store(false);
    s.game_confirmed.store(false);
    s.ping_ms.store(-1);
    s.client_id.store(kNoClientId);
    s.end_kind.store(EndKind::Ended);
    s.game_answer.store(255);
    s.launcher_join.store(false);
    s.holding.store(false);
    s.game_attached.store(false);
    s.queued.store(false);
    Texts& t = CurrentTexts();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.reason.clear();
    t.endpoint_token.clear();
    t.game_names.clear();
}

JoinRecord& CurrentJoin() { return Current().join; }

void MarkJoinStarted() { CurrentJoin().started_at_us.store(NowMicros()); }

// With a start at 5,000,000 us, a call at 5,012,900 us logs "join +12 ms". Before the first
// MarkJoinStarted the start is 0, so the figure counts from the clock's epoch.
void LogJoin(const std::string& text) {
    // Truncating division keeps a negative difference signed, as the line shows it.
    const std::int64_t ms = (NowMicros() - CurrentJoin().started_at_us.load()) / 1000;
    Log::Debug("join +" + std::to_string(ms) + " ms | " + text);
}

}  // namespace Session
