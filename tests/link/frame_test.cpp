/*
 * Checks the framing layer in memory first, then over a real loopback connection. On the wire a
 * frame is a four-byte little-endian length followed by category, sub, flags and body, and the
 * length counts everything after itself. The socket cases write raw bytes into one end of a
 * SocketPair and read the other end through Frames, which holds both ways of reading to the same
 * results. Reading and parsing are separate steps: a payload can be read without error and still
 * be refused by ParseFrame.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "link/frame.h"
#include "link/loopback_frame.h"
#include "link/packet.h"
#include "base/net.h"

namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Turns the outcome of parsing into a string, empty on success. PacketError is the one type
// caught, so an unrelated exception escapes and fails the calling test.
std::string ErrorOf(std::span<const std::uint8_t> payload) {
    try {
        Wire::ParseFrame(payload);
    } catch (const Wire::PacketError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(EncodeFrame, ten_byte_body_with_id_0x0B01_gives_the_golden_bytes) {
    std::vector<std::uint8_t> body{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto frame = Wire::EncodeFrame(body, 0x0B01, 0);
    // Ten body bytes plus category, sub and flags make 13, so the length is 0x0D and leaves out
    // its own four bytes. The id 0x0B01 goes out low byte first: category 1, then sub 11.
    auto expected = Bytes({0x0D, 0, 0, 0, 0x01, 0x0B, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(Wire::MakeId(2, 6), 0x0602);
}

// Three bytes make the smallest payload that parses, with an empty body. Flag bit 0 is accepted,
// while 0x02 and 0xFF are refused because they set other bits.
TEST(ParseFrame, reads_the_header_and_refuses_short_payloads_and_reserved_flags) {
    struct Case {
        std::vector<std::uint8_t> payload;
        const char* error;
    } cases[] = {
        {{}, "frame payload shorter than cat+sub+flags"},
        {Bytes({1}), "frame payload shorter than cat+sub+flags"},
        {Bytes({1, 2}), "frame payload shorter than cat+sub+flags"},
        {Bytes({1, 2, 0x02}), "reserved flag bits set"},
        {Bytes({1, 2, 0xFF, 9}), "reserved flag bits set"},
        {Bytes({1, 2, 0x00}), ""},
        {Bytes({1, 2, 0x01, 7, 7}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.payload), c.error);

    Packet empty = Wire::ParseFrame(Bytes({4, 31, 0}));
    EXPECT_TRUE(empty.Is(Wire::MakeId(4, 31)));
    EXPECT_TRUE(empty.body.empty());
    EXPECT_EQ(empty.arrival_us, 0u);
    Packet compressed = Wire::ParseFrame(Bytes({1, 2, 1, 7, 8}));
    EXPECT_EQ(compressed.flags, 1);
    // The body comes out as it arrived even with the flag set: parsing reports the flag and leaves
    // the bytes alone.
    EXPECT_EQ(compressed.body, Bytes({7, 8}));
}

namespace {

// A connected pair of loopback sockets.
struct SocketPair {
    Net::Socket a = Net::kInvalidSocket, b = Net::kInvalidSocket;
    SocketPair() {
        Net::Socket listener = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        // Port 0 lets the system pick a free port, which LocalAddress reads back for the connect.
        platform::Bind(listener, platform::LoopbackV4(0));
        platform::Listen(listener, 1);
        platform::SocketAddress where;
        platform::LocalAddress(listener, where);
        a = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        // Connecting before accepting works on one thread because the listener's backlog completes
        // the connection.
        platform::Connect(a, where);
        b = platform::Accept(listener, nullptr);
        Net::CloseSocket(listener);
    }
    ~SocketPair() {
        Net::ShutdownAndClose(a);
        Net::ShutdownAndClose(b);
    }
    // One call has to take the whole buffer or the assertion fails. A send larger than the sockets
    // can hold blocks until the other end reads, so big ones run on a thread of their own.
    void Send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(platform::Send(a, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }
};

// The frames of one connection, read one call at a time (ReadFrame) or through a FrameReader:
// both must give the same frames and the same errors.
class Frames {
public:
    Frames(Net::Socket socket, bool buffered) : socket_(socket) {
        if (buffered) reader_.emplace(socket);
    }
    // The error's text, or "" with the payload in `out`.
    std::string Next(std::vector<std::uint8_t>& out) {
        try {
            if (reader_) {
                const auto payload = reader_->Next();
                // Copied out so that the caller owns the bytes whichever reader produced them.
                out.assign(payload.begin(), payload.end());
            } else {
                Wire::ReadFrame(socket_, out);
            }
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

private:
    Net::Socket socket_;
    std::optional<Wire::FrameReader> reader_;
};

// The parameter is the `buffered` argument of Frames: true reads through a FrameReader, false
// through ReadFrame.
class ReadFrame : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(OneCallOrBuffered, ReadFrame, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "FrameReader" : "ReadFrame"; });

}  // namespace

TEST_P(ReadFrame, accepts_exactly_the_limit_and_refuses_one_more_before_reading_the_payload) {
    SocketPair pair;
    Frames frames(pair.b, GetParam());
    std::vector<std::uint8_t> big(4 + 1048576, 0);
    big[0] = 0x00, big[1] = 0x00, big[2] = 0x10, big[3] = 0x00;  // 1048576
    big[4] = 4, big[5] = 1;
    // After the big frame come four bytes that announce 1048577, with no payload behind them. The
    // connection stays open, so a reader that waited for the payload before checking the length
    // would hang here.
    std::thread writer([&] { pair.Send(big); pair.Send(Bytes({0x01, 0x00, 0x10, 0x00})); });
    std::vector<std::uint8_t> buffer;
    ASSERT_EQ(frames.Next(buffer), "");
    EXPECT_EQ(buffer.size(), 1048576u);
    writer.join();
    EXPECT_EQ(frames.Next(buffer), "frame of 1048577 bytes is over the 1048576-byte limit; dropping the connection");
}

TEST_P(ReadFrame, returns_short_lengths_for_parse_frame_to_refuse) {
    SocketPair pair;
    Frames frames(pair.b, GetParam());
    // Three frames back to back: length 0 with nothing after it, length 2 holding 9 and 9, and
    // length 3 holding category 1, sub 3 and flags 0.
    pair.Send(Bytes({0, 0, 0, 0, 2, 0, 0, 0, 9, 9, 3, 0, 0, 0, 1, 3, 0}));
    // The old contents show that a zero-length frame empties the buffer.
    std::vector<std::uint8_t> buffer{1, 2, 3};
    ASSERT_EQ(frames.Next(buffer), "");
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(frames.Next(buffer), "");
    EXPECT_EQ(ErrorOf(buffer), "frame payload shorter than cat+sub+flags");
    ASSERT_EQ(frames.Next(buffer), "");
    EXPECT_TRUE(Wire::ParseFrame(buffer).Is(Wire::MakeId(1, 3)));
}

TEST_P(ReadFrame, tells_a_close_between_frames_from_a_close_inside_one) {
    const struct Case {
        std::vector<std::uint8_t> sent;
        const char* error;
    } cases[] = {
        {{}, "the game closed the connection"},
        {Bytes({9, 0}), "the game closed the connection in the middle of a frame length"},
        // The length came whole, nothing of the frame after it.
        {Bytes({9, 0, 0, 0}), "the game closed the connection"},
        {Bytes({9, 0, 0, 0, 1, 1}), "the game closed the connection in the middle of a frame"},
        // A whole frame first: the close after it is a close between frames.
        {Bytes({3, 0, 0, 0, 1, 3, 0}), "the game closed the connection"},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        Frames frames(pair.b, GetParam());
        if (!c.sent.empty()) pair.Send(c.sent);
        // Closing just the sending half lets the bytes already sent arrive, then gives the reader
        // an end of stream.
        platform::ShutdownSocket(pair.a, platform::ShutdownHow::Send);
        std::vector<std::uint8_t> buffer;
        std::string error = frames.Next(buffer);
        // In the last case the first call returns a whole frame, so the close shows up on the
        // second call.
        if (error.empty()) error = frames.Next(buffer);
        EXPECT_EQ(error, c.error) << c.sent.size() << " bytes sent";
    }
}

TEST(FrameReader, takes_a_burst_in_one_receive_and_joins_frames_that_come_in_pieces) {
    SocketPair pair;
    Wire::FrameReader reader(pair.b);
    EXPECT_FALSE(reader.HasWholeFrame());
    // Three frames in one send, then the start of a fourth.
    pair.Send(Bytes({4, 0, 0, 0, 4, 1, 0, 'a', 4, 0, 0, 0, 4, 1, 0, 'b', 3, 0, 0, 0, 4, 2, 0, 6, 0, 0}));
    EXPECT_EQ(Wire::ParseFrame(reader.Next()).body, Bytes({'a'}));
    // Answered from bytes the first Next already took in, since nothing has read the socket in
    // between.
    EXPECT_TRUE(reader.HasWholeFrame());
    EXPECT_EQ(Wire::ParseFrame(reader.Next()).body, Bytes({'b'}));
    EXPECT_TRUE(reader.HasWholeFrame());
    EXPECT_TRUE(Wire::ParseFrame(reader.Next()).Is(Wire::MakeId(4, 2)));
    EXPECT_FALSE(reader.HasWholeFrame()) << "half a length is not a frame";
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Completes the length 6 and brings category, sub and flags. The body follows in a later
        // send, so one call to Next has to wait through both pieces.
        pair.Send(Bytes({0, 4, 1, 0}));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pair.Send(Bytes({'x', 'y', 'z'}));
    });
    EXPECT_EQ(Wire::ParseFrame(reader.Next()).body, Bytes({'x', 'y', 'z'}));
    rest.join();
    // A frame larger than the reader's usual room, behind a small one that is held already.
    std::vector<std::uint8_t> big(300000);
    // A repeating pattern, so bytes lost or moved while the reader makes room would show in the
    // comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> sent = Wire::EncodeFrame(Bytes({'s'}), Wire::MakeId(4, 1), 0);
    const auto big_frame = Wire::EncodeFrame(big, Wire::MakeId(4, 9), 0);
    sent.insert(sent.end(), big_frame.begin(), big_frame.end());
    std::thread writer([&] { pair.Send(sent); });
    EXPECT_EQ(Wire::ParseFrame(reader.Next()).body, Bytes({'s'}));
    EXPECT_EQ(Wire::ParseFrame(reader.Next()).body, big);
    writer.join();
}
