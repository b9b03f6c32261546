#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "link/frame.h"
#include "link/loopback_frame.h"
#include "link/packet.h"
#include "runtime/net.h"

namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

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
    auto expected = Bytes({0x0D, 0, 0, 0, 0x01, 0x0B, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(Wire::MakeId(2, 6), 0x0602);
}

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
    EXPECT_EQ(compressed.body, Bytes({7, 8}));
}

namespace {

// A connected pair of loopback sockets.
struct SocketPair {
    Net::Socket a = Net::kInvalidSocket, b = Net::kInvalidSocket;
    SocketPair() {
        Net::Socket listener = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        platform::Bind(listener, platform::LoopbackV4(0));
        platform::Listen(listener, 1);
        platform::SocketAddress where;
        platform::LocalAddress(listener, where);
        a = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        platform::Connect(a, where);
        b = platform::Accept(listener, nullptr);
        Net::CloseSocket(listener);
    }
    ~SocketPair() {
        Net::ShutdownAndClose(a);
        Net::ShutdownAndClose(b);
    }
    void Send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(platform::Send(a, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }
};

std::string ReadError(const SocketPair& pair, std::vector<std::uint8_t>& buffer) {
    try {
        Wire::ReadFrame(pair.b, buffer);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ReadFrame, accepts_exactly_the_limit_and_refuses_one_more_before_reading_the_payload) {
    SocketPair pair;
    std::vector<std::uint8_t> big(4 + 1048576, 0);
    big[0] = 0x00, big[1] = 0x00, big[2] = 0x10, big[3] = 0x00;  // 1048576
    big[4] = 4, big[5] = 1;
    std::thread writer([&] { pair.Send(big); pair.Send(Bytes({0x01, 0x00, 0x10, 0x00})); });
    std::vector<std::uint8_t> buffer;
    ASSERT_EQ(ReadError(pair, buffer), "");
    EXPECT_EQ(buffer.size(), 1048576u);
    writer.join();
    EXPECT_EQ(ReadError(pair, buffer), "frame of 1048577 bytes is over the 1048576-byte limit; dropping the connection");
}

TEST(ReadFrame, returns_short_lengths_for_parse_frame_to_refuse) {
    SocketPair pair;
    pair.Send(Bytes({0, 0, 0, 0, 2, 0, 0, 0, 9, 9, 3, 0, 0, 0, 1, 3, 0}));
    std::vector<std::uint8_t> buffer{1, 2, 3};
    ASSERT_EQ(ReadError(pair, buffer), "");
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(ReadError(pair, buffer), "");
    EXPECT_EQ(ErrorOf(buffer), "frame payload shorter than cat+sub+flags");
    ASSERT_EQ(ReadError(pair, buffer), "");
    EXPECT_TRUE(Wire::ParseFrame(buffer).Is(Wire::MakeId(1, 3)));
}

TEST(ReadFrame, tells_a_close_between_frames_from_a_close_inside_one) {
    {
        SocketPair pair;
        platform::ShutdownSocket(pair.a, platform::ShutdownHow::Send);
        std::vector<std::uint8_t> buffer;
        EXPECT_EQ(ReadError(pair, buffer), "the game closed the connection");
    }
    {
        SocketPair pair;
        pair.Send(Bytes({9, 0}));
        platform::ShutdownSocket(pair.a, platform::ShutdownHow::Send);
        std::vector<std::uint8_t> buffer;
        EXPECT_EQ(ReadError(pair, buffer), "the game closed the connection in the middle of a frame length");
    }
    {
        SocketPair pair;
        pair.Send(Bytes({9, 0, 0, 0, 1, 1}));
        platform::ShutdownSocket(pair.a, platform::ShutdownHow::Send);
        std::vector<std::uint8_t> buffer;
        EXPECT_EQ(ReadError(pair, buffer), "the game closed the connection in the middle of a frame");
    }
}
