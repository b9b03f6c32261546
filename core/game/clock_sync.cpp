/*
 * Turns the stamps of answered pings into a running estimate of the server's clock, and converts
 * local instants with it. AddSample checks a sample, stores it in a ring, picks the stored one
 * with the shortest round trip and lets Follow move the estimate toward its offset. Readers take a
 * copy through Estimate and pass it to ServerTimeAt, which touches no shared state. One mutex
 * guards the rest, and Reset returns it to having no estimate.
 */
#include "game/clock_sync.h"

#include <array>
#include <chrono>
#include <limits>
#include <mutex>

std::uint64_t MonotonicMicros() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::uint64_t>(ns / 1000);
}

namespace ClockSync {
namespace {

struct Sample {
    std::uint64_t rtt = std::numeric_limits<std::uint64_t>::max();
    std::int64_t offset = 0;
};

struct Sync {
    std::array<Sample, kRingSize> samples{};
    std::uint64_t sample_count = 0;
    std::uint64_t next_slot = 0;
    std::uint64_t accepted = 0;
    std::int64_t offset_us = 0;
    bool valid = false;
    // Side of the deviation being counted: 1 above the estimate, -1 below it, 0 when none is.
    int jump_direction = 0;
    std::uint64_t jump_streak = 0;
};

std::mutex g_clock_lock;
Sync g_sync;

// A quarter of the way toward the target, halves rounded away from zero; one step for the
// smallest distances so that the estimate still arrives.
std::int64_t QuarterStep(std::int64_t d) {
    if (d == 0) return 0;
    // Adding half the divisor before the truncating division rounds to nearest: 5 gives 7 / 4 = 1,
    // 6 gives 8 / 4 = 2.
    if (d >= 4) return (d + 2) / 4;
    if (d <= -4) return (d - 2) / 4;
    return d > 0 ? 1 : -1;
}

// Needs g_clock_lock held. The first target is taken over whole. From an estimate of 0, three
// targets of 300000 in a row leave it at 0 twice and then set it to 300000; a near target or one
// on the other side in between restarts the count.
void Follow(Sync& s, std::int64_t target) {
    if (!s.valid) {
        s.offset_us = target;
        s.valid = true;
        s.jump_direction = 0;
        s.jump_streak = 0;
        return;
    }
    // Both offsets lie within +-kMaxClockMicros, so the difference cannot overflow.
    const std::int64_t d = target - s.offset_us;
    if (d <= kJumpThresholdMicros && d >= -kJumpThresholdMicros) {
        s.jump_direction = 0;
        s.jump_streak = 0;
        s.offset_us += QuarterStep(d);
        return;
    }
    const int direction = d > 0 ? 1 : -1;
    if (direction != s.jump_direction) {
        s.jump_direction = direction;
        s.jump_streak = 1;
        return;
    }
    if (++s.jump_streak >= static_cast<std::uint64_t>(kJumpStreak)) {
        s.offset_us = target;
        s.jump_direction = 0;
        s.jump_streak = 0;
    }
}

}  // namespace

bool AddSample(std::uint64_t send_us, std::uint64_t arrival_us, std::uint64_t server_us) {
    if (send_us == 0 || server_us == 0 || arrival_us < send_us) return false;
    if (send_us > kMaxClockMicros || arrival_us > kMaxClockMicros || server_us > kMaxClockMicros) return false;
    const std::uint64_t rtt = arrival_us - send_us;
    if (rtt > kMaxRoundTripMicros) return false;
    // Takes the server's stamp as made halfway through the round trip: sent at 1000, back at 1600
    // and stamped 5000 gives 5000 - 300 - 1000 = 3700.
    const std::int64_t offset =
        static_cast<std::int64_t>(server_us) - static_cast<std::int64_t>(rtt / 2) - static_cast<std::int64_t>(send_us);

    std::lock_guard<std::mutex> lock(g_clock_lock);
    Sync& s = g_sync;
    s.samples[s.next_slot] = Sample{rtt, offset};
    s.next_slot = (s.next_slot + 1) % kRingSize;
    if (s.sample_count < static_cast<std::uint64_t>(kRingSize)) ++s.sample_count;
    ++s.accepted;
    std::uint64_t best = 0;
    // Slots fill from 0 upward, so the first sample_count slots are the filled ones. On equal
    // round trips the lowest slot wins, which need not be the newest.
    for (std::uint64_t i = 1; i < s.sample_count; ++i) {
        if (s.samples[i].rtt < s.samples[best].rtt) best = i;
    }
    // Runs for every accepted sample, even when the best one has not changed, so the estimate
    // keeps closing in on the same offset and a jump streak keeps counting.
    Follow(s, s.samples[best].offset);
    return true;
}

void Reset() {
    std::lock_guard<std::mutex> lock(g_clock_lock);
    g_sync = Sync{};
}

EstimateValue Estimate() {
    std::lock_guard<std::mutex> lock(g_clock_lock);
    return EstimateValue{g_sync.offset_us, g_sync.valid};
}

std::uint64_t AcceptedCount() {
    std::lock_guard<std::mutex> lock(g_clock_lock);
    return g_sync.accepted;
}

std::uint64_t ServerTimeAt(std::uint64_t arrival_us, const EstimateValue& estimate) {
    if (!estimate.valid) return 0;
    const std::int64_t offset = estimate.offset_us;
    if (offset < 0) {
        // For -1 this gives 0 + 1 = 1; negating the smallest 64-bit value directly would overflow.
        const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;  // |offset| without overflow
        return arrival_us > back ? arrival_us - back : 1;
    }
    const std::uint64_t forward = static_cast<std::uint64_t>(offset);
    const std::uint64_t result = arrival_us + forward;
    if (result < arrival_us) return std::numeric_limits<std::uint64_t>::max();  // saturate, never wrap
    return result == 0 ? 1 : result;
}

}  // namespace ClockSync
