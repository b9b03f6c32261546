// The launcher's monotonic clock and the estimate of the game server's clock against it.
//
// Every time stamp exchanged with the server and the game is in whole microseconds of
// MonotonicMicros. ClockSync keeps the last 8 round trips of the server's pongs and follows the
// offset of the one with the shortest round trip, a quarter of the way per sample; a deviation
// of more than 250 ms is taken over only on its third consecutive sample on the same side.
#pragma once

#include <cstdint>

std::uint64_t MonotonicMicros();

namespace ClockSync {

// Stamps beyond this (about 73 000 years of microseconds) come from no real clock. Refusing
// them keeps every difference of two stamps, and of two offsets, inside a signed 64-bit value.
inline constexpr std::uint64_t kMaxClockMicros = std::uint64_t{1} << 61;
inline constexpr std::uint64_t kMaxRoundTripMicros = 5000000;
inline constexpr std::int64_t kJumpThresholdMicros = 250000;
inline constexpr int kJumpStreak = 3;
inline constexpr int kRingSize = 8;

struct EstimateValue {
    std::int64_t offset_us = 0;  // server clock minus launcher clock
    bool valid = false;
};

// One sample: our send time, its pong's arrival and the server's clock at the echo. False when
// it was refused; nothing changes then.
bool AddSample(std::uint64_t send_us, std::uint64_t arrival_us, std::uint64_t server_us);
void Reset();
EstimateValue Estimate();
// Samples accepted since the last reset (not capped at the ring's size).
std::uint64_t AcceptedCount();

// The instant `arrival_us` on the server's clock: 0 without an estimate, never 0 or below with
// one (1 stands for those).
std::uint64_t ServerTimeAt(std::uint64_t arrival_us, const EstimateValue& estimate);

}  // namespace ClockSync
