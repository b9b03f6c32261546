// The resume back-off and the upkeep's two state machines, as tables over the time passed in.
#include <gtest/gtest.h>

#include <random>

#include "link/link_resume.h"
#include "link/udp_schedule.h"

// The rows fit a base of 500 ms doubled per attempt and capped at 8000, times 0.8 + 0.4u, then
// capped again. Attempt 9 with u = 0.25 gives 8000 * 0.9 = 7200, which shows the cap on the base,
// and attempt 4 with u = 1 would give 9600 but stops at 8000. A u outside 0 to 1 is clamped, and
// attempt 40 shows that the doubling must not overflow.
TEST(ResumeBackoff, delays_follow_the_doubling_with_jitter_and_the_cap) {
    const ServerLink::Backoff backoff;
    struct Row {
        int attempt;
        double u;
        int delay;
    } rows[] = {
        {0, 0.0, 400},  {0, 0.5, 500},   {0, 0.9999999, 600}, {0, 1.0, 600},  {0, -3.0, 400}, {0, 7.0, 600},
        {1, 0.0, 800},  {1, 1.0, 1200},  {2, 0.0, 1600},      {2, 1.0, 2400}, {3, 0.0, 3200}, {3, 1.0, 4800},
        {4, 0.0, 6400}, {4, 1.0, 8000},  {9, 0.25, 7200},     {9, 0.5, 8000}, {40, 1.0, 8000},
    };
    for (const Row& r : rows) EXPECT_EQ(backoff.Delay(r.attempt, r.u), r.delay) << r.attempt << " u=" << r.u;
}

TEST(ResumeBackoff, every_drawn_delay_falls_in_its_attempts_range) {
    const ServerLink::Backoff backoff;
    const int low[] = {400, 800, 1600, 3200, 6400, 6400};
    const int high[] = {600, 1200, 2400, 4800, 8000, 8000};
    // The fixed seed makes a failure repeatable.
    std::mt19937 twister(12345);
    for (int round = 0; round < 2000; ++round) {
        const double u = ServerLink::UniformFrom(twister);
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        for (int attempt = 0; attempt < 6; ++attempt) {
            const int d = backoff.Delay(attempt, u);
            ASSERT_GE(d, low[attempt]) << attempt;
            ASSERT_LE(d, high[attempt]) << attempt;
        }
    }
}

TEST(ResumeBackoff, the_uniform_number_takes_53_bits_from_two_draws) {
    std::mt19937 a(7), b(7);
    const std::uint32_t first = b(), second = b();
    // The second draw gives the upper 32 bits and the first its top 21: 2097152 is 2^21 and the
    // divisor is 2^53. The sum fits a double exactly, so comparing for equality is sound and the
    // result stays below 1.
    const double expected = (static_cast<double>(second) * 2097152.0 + (first >> 11)) / 9007199254740992.0;
    EXPECT_EQ(ServerLink::UniformFrom(a), expected);
}

// The first three arguments block when true and the last when false. With all four failing the
// answer is 1, so the lowest number wins.
TEST(ResumeBlockReason, names_the_first_condition_that_fails) {
    EXPECT_EQ(ServerLink::ResumeBlockReason(false, false, false, true), 0);
    EXPECT_EQ(ServerLink::ResumeBlockReason(true, true, true, false), 1);
    EXPECT_EQ(ServerLink::ResumeBlockReason(false, true, true, false), 2);
    EXPECT_EQ(ServerLink::ResumeBlockReason(false, false, true, false), 3);
    EXPECT_EQ(ServerLink::ResumeBlockReason(false, false, false, false), 4);
}

TEST(HelloRepeater, hellos_go_out_at_0_250_750_1750_3750_then_every_4_s_until_bound) {
    UdpLink::HelloRepeater r;
    r.Init(1000, 0);
    std::vector<std::uint64_t> sent;
    // The 50 ms step divides each expected offset, so a hello is seen at its exact time. The gaps
    // double from 250 ms to 4 s and then stay there; the next would be at 19750, past the end of
    // the loop.
    for (std::uint64_t t = 1000; t <= 1000 + 16000; t += 50)
        if (r.Step(t) == 1) sent.push_back(t - 1000);
    const std::vector<std::uint64_t> expected{0, 250, 750, 1750, 3750, 7750, 11750, 15750};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(r.hellos, 8);
}

TEST(HelloRepeater, evidence_that_proves_the_binding_depends_on_the_server_flags) {
    struct Row {
        std::uint32_t flags;
        int kind;  // 0 ack, 1 pong, 2 other datagram
        std::uint64_t at;
        bool bound;
    } rows[] = {
        {1, 0, 1300, true},  {0, 0, 1300, false},  // acknowledgements only count when the server sends them
        {1, 1, 1300, true},  {0, 1, 1300, false},  // so do pongs
        {0, 2, 1300, true},  {1, 2, 1300, true},   // any other datagram proves it
        {1, 0, 999, false},  {0, 2, 999, false},   // evidence from before the start counts for nothing
    };
    for (const Row& row : rows) {
        UdpLink::HelloRepeater r;
        r.Init(1000, row.flags);
        if (row.kind == 0) r.OnAck(row.at);
        if (row.kind == 1) r.OnPong(row.at);
        if (row.kind == 2) r.OnDatagram(row.at);
        // The schedule starts at 1000, so evidence at 1300 can bind and evidence at 999 cannot.
        EXPECT_EQ(r.bound, row.bound) << row.flags << "/" << row.kind << "/" << row.at;
    }
}

TEST(HelloRepeater, a_bound_endpoint_without_evidence_for_5_s_starts_the_schedule_again) {
    UdpLink::HelloRepeater r;
    r.Init(0, 1);
    EXPECT_EQ(r.Step(0), 1);
    r.OnAck(300);
    EXPECT_EQ(r.Step(350), 0);
    r.OnPong(2000);
    EXPECT_EQ(r.Step(6999), 0);
    // The 2 both reports the lost binding and stands for the first hello of the new schedule: the
    // count is back at 1 and the next hello is due 250 ms later, at 7250.
    EXPECT_EQ(r.Step(7000), 2);  // 5 s after the last pong
    EXPECT_FALSE(r.bound);
    EXPECT_EQ(r.hellos, 1);
    EXPECT_EQ(r.Step(7100), 0);
    EXPECT_EQ(r.Step(7250), 1);
    UdpLink::HelloRepeater idle;
    EXPECT_EQ(idle.Step(5), 0);  // not started
}

TEST(SilenceWatch, silence_moves_the_port_at_6_12_18_s_and_is_reported_at_15_s) {
    UdpLink::SilenceWatch w;
    w.Init(0);
    std::vector<std::pair<std::uint64_t, int>> events;
    for (std::uint64_t t = 0; t <= 30000; t += 50) {
        // Heard comes before Step in the same round, so the return is reported at 20000 itself.
        // Step answers 1 to move the port, 2 to report the silence and 3 when the server is heard
        // again. The next move counts from 20000 and falls at 26000.
        if (t == 20000) w.Heard(20000);
        const int r = w.Step(t);
        if (r) events.emplace_back(t, r);
    }
    const std::vector<std::pair<std::uint64_t, int>> expected{
        {6000, 1}, {12000, 1}, {15000, 2}, {18000, 1}, {20000, 3}, {26000, 1}};
    EXPECT_EQ(events, expected);
}

TEST(SilenceWatch, something_heard_resets_the_moves_and_old_times_are_ignored) {
    UdpLink::SilenceWatch w;
    w.Init(1000);
    w.Heard(500);  // before the start
    // A time before the start must not pull last_heard back, or the first move would come at 6500
    // instead of 7000.
    EXPECT_EQ(w.last_heard, 1000u);
    EXPECT_EQ(w.Step(7000), 1);
    w.Heard(8000);
    EXPECT_EQ(w.moves, 0u);
    EXPECT_EQ(w.Step(13999), 0);
    EXPECT_EQ(w.Step(14000), 1);  // six seconds after the datagram
    UdpLink::SilenceWatch idle;
    EXPECT_EQ(idle.Step(100000), 0);
}

TEST(SilenceWatch, a_restart_keeps_a_pending_report) {
    UdpLink::SilenceWatch w;
    w.Init(0);
    // Moves are overdue as well at this point, since Step was not called at 6000 or 12000, but the
    // report comes first.
    EXPECT_EQ(w.Step(15000), 2);
    w.Init(16000);
    EXPECT_TRUE(w.reported);
    w.Heard(16500);
    // The report made before the restart is still open, so the first datagram after it yields one
    // 3, and the next step is quiet again.
    EXPECT_EQ(w.Step(16500), 3);
    EXPECT_EQ(w.Step(16550), 0);
}
