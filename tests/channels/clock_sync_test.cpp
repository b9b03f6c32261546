// The clock estimate: which samples count, how far one sample moves the estimate, when a large
// deviation is taken over, and the server-clock instant of an arrival stamp.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "game/clock_sync.h"

namespace {

// Times are in microseconds. The offset is the server's time minus the midpoint of send and
// arrival.
struct Sample {
    std::uint64_t send, arrival, server;
    bool accepted;
    std::int64_t estimate_after;  // checked when the sample was accepted
};

struct Case {
    const char* name;
    std::vector<Sample> samples;
};

// A sample of round trip `rtt` whose offset (server minus launcher) is `offset`, sent at `send`.
Sample With(std::uint64_t send, std::uint64_t rtt, std::int64_t offset, std::int64_t estimate_after) {
    // The server stamp is placed at the middle of the round trip. Sent at 2000000 with a round
    // trip of 1000 and offset -10, it is 2000490. The sum is signed because the offset may be
    // negative.
    const auto server = static_cast<std::uint64_t>(static_cast<std::int64_t>(send + rtt / 2) + offset);
    return {send, send + rtt, server, true, estimate_after};
}

// The 0 for the estimate is never compared: for a refused sample the test checks that the estimate
// stayed as it was.
Sample Refused(std::uint64_t send, std::uint64_t arrival, std::uint64_t server) { return {send, arrival, server, false, 0}; }

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ClockSync, samples_move_the_estimate_as_the_table_says) {
    // In the rows where the estimate moves, each later sample has a shorter round trip, which
    // makes it the best one and lets it count. A quarter of 10 is 2.5 and rounds to 3; a quarter
    // of 250000 is 62500, the largest single step. From 1000000 to 6000001 is 5000001, just over 5
    // s. In the last row the first midpoint is 2, hence the offset of the largest clock minus 2;
    // the second sample has an equal round trip of 2, so the first stays the best.
    const std::vector<Case> cases = {
        {"the first sample is taken as it is", {With(1000000, 2000, 0, 0)}},
        {"a quarter of the way, halves away from zero: 10 gives 3",
         {With(1000000, 2000, 0, 0), With(2000000, 1000, 10, 3)}},
        {"-10 gives -3", {With(1000000, 2000, 0, 0), With(2000000, 1000, -10, -3)}},
        {"a distance under 4 moves by one: 2 gives 1", {With(1000000, 2000, 0, 0), With(2000000, 1000, 2, 1)}},
        {"one sample never moves more than 62500 us",
         {With(1000000, 2000, 0, 0), With(2000000, 1000, 250000, 62500)}},
        {"a deviation over 250 ms is taken over on its third sample in a row",
         {With(1000000, 4000, 0, 0), With(2000000, 3000, 1000000, 0), With(3000000, 2000, 1000000, 0),
          With(4000000, 1000, 1000000, 1000000)}},
        {"a deviation that changes side starts its count again",
         {With(1000000, 4000, 0, 0), With(2000000, 3000, 1000000, 0), With(3000000, 2000, -1000000, 0),
          With(4000000, 1000, -1000000, 0), With(5000000, 500, -1000000, -1000000)}},
        {"with equal round trips the first sample stays the best",
         {With(1000000, 2000, 0, 0), With(2000000, 2000, 40, 0), With(3000000, 2000, 40, 0)}},
        {"refused: no send time, no server time, an arrival before the send",
         {Refused(0, 10, 10), Refused(10, 20, 0), Refused(20, 10, 10)}},
        {"refused: a round trip over 5 s", {Refused(1000000, 6000001, 3000000)}},
        {"a round trip of exactly 5 s counts", {With(1000000, 5000000, 7, 7)}},
        {"refused: stamps beyond any real clock, which would overflow the offset",
         {Refused(1, 2, kMax), Refused(kMax - 10, kMax - 5, 1), Refused(1, 2, std::uint64_t{1} << 63),
          Refused(ClockSync::kMaxClockMicros + 1, ClockSync::kMaxClockMicros + 2, 5)}},
        {"the largest clocks still give an exact offset",
         {{1, 3, ClockSync::kMaxClockMicros, true, static_cast<std::int64_t>(ClockSync::kMaxClockMicros) - 2},
          {ClockSync::kMaxClockMicros - 2, ClockSync::kMaxClockMicros, 1, true,
           static_cast<std::int64_t>(ClockSync::kMaxClockMicros) - 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The estimator's state belongs to the process, so without this a row would start from the
        // estimate of the row before.
        ClockSync::Reset();
        std::uint64_t accepted = 0;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            const Sample& s = c.samples[i];
            SCOPED_TRACE("sample " + std::to_string(i));
            const auto before = ClockSync::Estimate();
            // Stops at the first wrong answer, since each later expectation builds on the samples
            // before it.
            ASSERT_EQ(ClockSync::AddSample(s.send, s.arrival, s.server), s.accepted);
            if (s.accepted) {
                ++accepted;
                EXPECT_TRUE(ClockSync::Estimate().valid);
                EXPECT_EQ(ClockSync::Estimate().offset_us, s.estimate_after);
            } else {
                EXPECT_EQ(ClockSync::Estimate().valid, before.valid);
                EXPECT_EQ(ClockSync::Estimate().offset_us, before.offset_us);
            }
        }
        EXPECT_EQ(ClockSync::AcceptedCount(), accepted);
    }
}

TEST(ClockSync, the_best_sample_leaves_the_ring_after_eight_newer_ones) {
    ClockSync::Reset();
    // Round trip 100 and midpoint 1050. The samples after it have a round trip of 200 and offset
    // 40, so they lose to this one as long as it is kept.
    ASSERT_TRUE(ClockSync::AddSample(1000, 1000 + 100, 1000 + 50 + 0));  // offset 0, best rtt
    for (int i = 1; i <= 7; ++i) {
        ASSERT_TRUE(ClockSync::AddSample(1000000u * i, 1000000u * i + 200, 1000000u * i + 100 + 40));
        EXPECT_EQ(ClockSync::Estimate().offset_us, 0) << i;
    }
    // The eighth newer sample overwrites the best one: the estimate then follows offset 40.
    ASSERT_TRUE(ClockSync::AddSample(9000000, 9000200, 9000100 + 40));
    // A quarter of the way from 0 to 40.
    EXPECT_EQ(ClockSync::Estimate().offset_us, 10);
    EXPECT_EQ(ClockSync::AcceptedCount(), 9u);
}

TEST(ClockSync, a_reset_forgets_the_estimate_and_the_count) {
    // The midpoint is 1050, so this gives an offset of 3950 and the reset has something to forget.
    ASSERT_TRUE(ClockSync::AddSample(1000, 1100, 5000));
    ClockSync::Reset();
    EXPECT_FALSE(ClockSync::Estimate().valid);
    EXPECT_EQ(ClockSync::Estimate().offset_us, 0);
    EXPECT_EQ(ClockSync::AcceptedCount(), 0u);
}

TEST(ClockSync, the_server_instant_of_an_arrival_is_0_without_an_estimate_and_never_below_1) {
    struct Row {
        std::uint64_t arrival;
        ClockSync::EstimateValue estimate;
        std::uint64_t expected;
    };
    // The result is arrival plus offset, held between 1 and the largest value. 0 is left to mean
    // that there is no estimate, so 3000 - 3000 gives 1, the same as 3000 - 2999. The row near the
    // maximum would wrap round without the upper limit, and the smallest 64-bit offset cannot be
    // negated without overflow.
    const std::vector<Row> rows = {
        {3000, {0, false}, 0},
        {3000, {-5000, true}, 1},
        {3000, {-3000, true}, 1},
        {3000, {-2999, true}, 1},
        {3000, {-2998, true}, 2},
        {3000, {250, true}, 3250},
        {0, {0, true}, 1},
        {kMax - 1, {5, true}, kMax},
        {5, {std::numeric_limits<std::int64_t>::min(), true}, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ClockSync::ServerTimeAt(r.arrival, r.estimate), r.expected)
            << r.arrival << " " << r.estimate.offset_us;
    }
}

TEST(ClockSync, the_monotonic_clock_never_goes_back) {
    const std::uint64_t a = MonotonicMicros();
    const std::uint64_t b = MonotonicMicros();
    // Equal is allowed, since both reads can fall within the same microsecond.
    EXPECT_LE(a, b);
    // 0 must not occur, because AddSample refuses a send time of 0.
    EXPECT_GT(a, 0u);
}

}  // namespace
