// The first frame of a loopback connection: what counts as the token, and the read that a peer
// can hold for no longer than the deadline, however it sends.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "game/loopback_auth.h"
#include "platform/sockets.h"
#include "base/end.h"
#include "base/ports.h"
#include "base/timings.h"
#include "testkit/game_client.h"

namespace {

namespace cw = testkit::client_wire;

// The digits 0 to f four times over, 64 characters in all, so it begins with '0' and ends with
// 'f'.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Cuts off the four-byte length field and leaves category, sub-code, flags and text, the form
// CheckAuthFrameAgainst takes. With the token that is 3 + 64 = 67 bytes.
std::vector<std::uint8_t> Payload(std::uint8_t category, std::uint8_t sub_code, std::uint8_t flags, const std::string& body) {
    auto frame = cw::Frame(category, sub_code, cw::Text(body), flags);
    return {frame.begin() + 4, frame.end()};
}

TEST(LoopbackAuth, only_7_17_with_the_whole_token_passes) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> payload;
        bool passes;
    };
    // One character changes at either end, 'f' to 'e' and '0' to '1', and the length stays 64, so
    // a comparison that skipped its first or last byte would show.
    std::string last_differs = kToken;
    last_differs.back() = 'e';
    std::string first_differs = kToken;
    first_differs.front() = '1';
    const std::vector<Row> rows = {
        {"the token", Payload(7, 17, 0, kToken), true},
        {"the token with flags 1", Payload(7, 17, 1, kToken), true},
        {"the token as sub-code 16", Payload(7, 16, 0, kToken), false},
        {"the token in category 8", Payload(8, 17, 0, kToken), false},
        {"63 characters", Payload(7, 17, 0, kToken.substr(0, 63)), false},
        {"65 characters", Payload(7, 17, 0, kToken + "0"), false},
        {"the last character differs", Payload(7, 17, 0, last_differs), false},
        {"the first character differs", Payload(7, 17, 0, first_differs), false},
        {"upper-case hex", Payload(7, 17, 0, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"), false},
        {"flags 2", Payload(7, 17, 2, kToken), false},
        {"two bytes", {7, 17}, false},
        {"nothing", {}, false},
    };
    for (const Row& r : rows) EXPECT_EQ(Loopback::CheckAuthFrameAgainst(r.payload, kToken), r.passes) << r.name;
    // An empty body equals an empty expected token, so a bare comparison would pass it; the check
    // has to refuse this case in its own right.
    EXPECT_FALSE(Loopback::CheckAuthFrameAgainst(Payload(7, 17, 0, ""), "")) << "no token: nothing passes";
}

// One accepted connection from the game client double.
class AuthReadTest : public ::testing::Test {
protected:
    // One thread can do both ends: the connect completes in the listener's queue, and the accept
    // then finds it waiting. Port 0 lets the system choose a free port, which is read back for the
    // client.
    void SetUp() override {
        Core::ResetEndState();
        Core::ResetTimings();
        Core::MutableTimings().loopback_auth_deadline_ms = 600;
        Core::MutableTimings().poll_slice_ms = 20;
        Ports::BindResult bound = Ports::BindLoopback(0);
        ASSERT_TRUE(bound.socket.valid());
        listener_ = bound.socket.Release();
        ASSERT_TRUE(client_.Connect(Net::LocalPort(listener_)));
        accepted_ = platform::Accept(listener_, nullptr);
        ASSERT_NE(accepted_, Net::kInvalidSocket);
    }
    void TearDown() override {
        Net::ShutdownAndClose(accepted_);
        Net::CloseSocket(listener_);
        Core::ResetTimings();
    }
    bool Read(std::string& error) { return Loopback::ReadAuthFrame(accepted_, payload_, error); }

    Net::Socket listener_ = Net::kInvalidSocket;
    Net::Socket accepted_ = Net::kInvalidSocket;
    testkit::LoopbackClient client_;
    std::vector<std::uint8_t> payload_;
};

TEST_F(AuthReadTest, a_token_frame_sent_whole_is_read) {
    ASSERT_TRUE(client_.SendToken(kToken));
    std::string error;
    ASSERT_TRUE(Read(error)) << error;
    EXPECT_TRUE(Loopback::CheckAuthFrameAgainst(payload_, kToken));
}

TEST_F(AuthReadTest, a_token_frame_trickled_within_the_deadline_is_read) {
    // The frame is 4 + 67 = 71 bytes. With 2 ms pauses that is some 140 ms, but coarse system
    // timers can stretch it past a second, beyond the fixture's 600 ms.
    Core::MutableTimings().loopback_auth_deadline_ms = 5000;
    std::thread sender([&] { client_.Trickle(cw::Frame(7, 17, cw::Text(kToken)), 2); });
    std::string error;
    const bool ok = Read(error);
    // Joined before the assertion, because a failed ASSERT returns at once and destroying a
    // joinable thread ends the process.
    sender.join();
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(Loopback::CheckAuthFrameAgainst(payload_, kToken));
}

TEST_F(AuthReadTest, bytes_trickled_past_the_deadline_fail_the_read_however_often_they_come) {
    // Each byte comes well within any per-receive time-out; the whole frame would take 7 s.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const auto frame = cw::Frame(7, 17, cw::Text(kToken));
        for (std::uint8_t b : frame) {
            if (stop.load() || !client_.Trickle(std::span<const std::uint8_t>(&b, 1), 100)) return;
        }
    });
    std::string error;
    EXPECT_FALSE(Read(error));
    // Set before the join: 71 bytes at 100 ms each would otherwise keep the sender busy long after
    // the read gave up at 600 ms.
    stop.store(true);
    sender.join();
    EXPECT_NE(error.find("within 600 ms"), std::string::npos) << error;
}

TEST_F(AuthReadTest, a_first_frame_announced_longer_than_a_token_frame_is_refused_before_its_body) {
    // Only the length goes out, no byte of a body, so a read that waited for the body would fail
    // with another error than the one expected below.
    ASSERT_TRUE(client_.SendRaw(cw::U32(1048576)));
    std::string error;
    EXPECT_FALSE(Read(error));
    EXPECT_EQ(error, "a first frame of 1048576 bytes is longer than a token frame");
}

TEST_F(AuthReadTest, silence_and_a_close_fail_the_read) {
    std::string error;
    EXPECT_FALSE(Read(error));
    EXPECT_NE(error.find("no complete frame length"), std::string::npos) << error;
    // 67 is the length of a real token frame, so it passes the length check and the read is
    // waiting for the body when the close comes.
    client_.SendRaw(cw::U32(67));
    client_.Close();
    EXPECT_FALSE(Read(error));
    EXPECT_NE(error.find("closed the connection"), std::string::npos) << error;
}

TEST_F(AuthReadTest, the_runs_end_cuts_the_read) {
    std::thread ender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Core::End(130, "stopped");
    });
    // Far beyond the 50 ms after which the run ends, so the deadline cannot be what stops this
    // read.
    Core::MutableTimings().loopback_auth_deadline_ms = 60000;
    std::string error;
    EXPECT_FALSE(Read(error));
    ender.join();
    EXPECT_EQ(error, "the run ended");
    Core::ResetEndState();
}

}  // namespace
