// The datagram layouts against the game server double's own HMAC code, the delivery queue, and
// the sorting of what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "link/catalogue.h"
#include "link/delivery_queue.h"
#include "link/udp_datagram.h"
#include "link/udp_link.h"
#include "link/udp_state.h"
#include "base/session_state.h"
#include "support/link_peers.h"
#include "testkit/game_udp.h"

namespace {

// Exactly 64 bytes, the one length the link accepts for a token; 63 and 0 are refused further
// down.
const std::string kToken(64, 'k');

// Bytes step by 7 and wrap at 256, so Bytes(100, 3) starts 3, 10, 17. Up to 256 bytes no value
// repeats, which makes a shifted or swapped body show up.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

}  // namespace

TEST(UdpDatagram, header_carries_category_sub_code_flags_and_the_client_id) {
    const auto body = Bytes(100, 3);
    // The client id has four different bytes, so its byte order is visible: it must appear as 4,
    // 3, 2, 1, lowest byte first.
    const auto d = UdpLink::BuildDatagram(body, Wire::MakeId(5, 1), 0x01020304, 0);
    // 7 bytes of header and 100 of body; nothing is added until the datagram is sealed.
    ASSERT_EQ(d.size(), 107u);
    EXPECT_EQ((std::vector<std::uint8_t>(d.begin(), d.begin() + 7)), (std::vector<std::uint8_t>{5, 1, 0, 4, 3, 2, 1}));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), d.begin() + 7));
}

TEST(UdpDatagram, a_sealed_datagram_carries_the_counter_and_the_truncated_mac_the_server_checks) {
    auto d = UdpLink::BuildDatagram(Bytes(100, 1), Wire::MakeId(5, 1), 9, 0);
    UdpLink::SealDatagram(d, kToken, 2);
    // Sealing appends in place: a 4-byte counter, then 16 bytes of MAC, 127 bytes in all.
    ASSERT_EQ(d.size(), 7u + 100 + 4 + 16);
    EXPECT_EQ((std::vector<std::uint8_t>(d.begin() + 107, d.begin() + 111)), (std::vector<std::uint8_t>{2, 0, 0, 0}));
    // The MAC covers header, body and counter, the first 111 bytes, so none of them can change
    // without breaking it. Only its first 16 bytes are sent.
    const auto mac = testkit::udp_wire::HmacSha256(kToken, std::span<const std::uint8_t>(d).first(111));
    EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 16, d.begin() + 111));
}

TEST(UdpDatagram, the_hello_is_its_nonce_and_the_mac_over_label_client_id_and_nonce) {
    std::array<std::uint8_t, 8> random8{1, 2, 3, 4, 5, 6, 7, 8};
    const auto nonce = UdpLink::CounterNonce(1, random8);
    // The counter fills the first eight bytes, lowest byte first. The other half of the nonce is
    // not checked here.
    EXPECT_EQ((std::vector<std::uint8_t>(nonce.begin(), nonce.begin() + 8)), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    // Both forms share one layout and differ in the label that goes into the MAC.
    for (const bool counter_form : {false, true}) {
        const auto hello = UdpLink::BuildHello(kToken, 77, nonce, counter_form);
        // 16 bytes of nonce and 32 of MAC, which is not shortened here as it is in sealed
        // datagrams.
        ASSERT_EQ(hello.size(), 48u);
        const auto mac = testkit::udp_wire::LabelMac(kToken, counter_form ? "EBVB-VGO-FBHPZ-NWH" : "EAAN-DIY-XSSNX-o31",
                                                     77, nonce);
        EXPECT_TRUE(std::equal(mac.begin(), mac.end(), hello.begin() + 16)) << counter_form;
        EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), hello.begin()));
    }
}

TEST(UdpDatagram, an_acknowledgement_verifies_only_whole_with_a_64_byte_token) {
    const auto value = Bytes(16, 40);
    auto ack = value;
    const auto mac = testkit::udp_wire::LabelMac(kToken, "GFHZ-XMG-PJBCD-QEJ", 5, value);
    // The value and half of the MAC make 32 bytes, the only length that verifies; 31 and 33 are
    // tried below.
    ack.insert(ack.end(), mac.begin(), mac.begin() + 16);
    EXPECT_TRUE(UdpLink::VerifyHelloAck(kToken, 5, ack));
    // The client id is part of what the MAC covers, so an acknowledgement meant for client 5 fails
    // for client 6.
    EXPECT_FALSE(UdpLink::VerifyHelloAck(kToken, 6, ack));
    auto changed = ack;
    // Byte 20 lies in the MAC half, which spans bytes 16 to 31.
    changed[20] ^= 1;
    EXPECT_FALSE(UdpLink::VerifyHelloAck(kToken, 5, changed));
    EXPECT_FALSE(UdpLink::VerifyHelloAck(kToken, 5, std::span<const std::uint8_t>(ack).first(31)));
    auto longer = ack;
    longer.push_back(0);
    EXPECT_FALSE(UdpLink::VerifyHelloAck(kToken, 5, longer));
    // A token of any other length is never usable, even when the MAC was made with it.
    const std::string short_token(63, 'k');
    auto short_ack = value;
    const auto short_mac = testkit::udp_wire::LabelMac(short_token, "GFHZ-XMG-PJBCD-QEJ", 5, value);
    short_ack.insert(short_ack.end(), short_mac.begin(), short_mac.begin() + 16);
    EXPECT_FALSE(UdpLink::VerifyHelloAck(short_token, 5, short_ack));
    EXPECT_FALSE(UdpLink::VerifyHelloAck("", 5, ack));
}

TEST(DeliveryQueue, a_blocked_consumer_later_sees_the_newest_256_of_300) {
    std::mutex gate;
    // Held by the test from the start, so the consumer stops inside its callback until the lock is
    // released.
    std::unique_lock<std::mutex> hold(gate);
    std::mutex seen_lock;
    std::vector<std::uint32_t> seen;
    std::atomic<bool> first_taken{false};
    {
        UdpLink::DeliveryQueue queue(
            [&](Packet&& p) {
                // Set before the callback blocks, to tell the test that the first packet has left
                // the queue. Were it still waiting there, it would be dropped as the oldest and
                // the count would be 45 instead of 44.
                first_taken = true;
                std::lock_guard<std::mutex> wait(gate);
                std::lock_guard<std::mutex> guard(seen_lock);
                seen.push_back(p.body[0] | p.body[1] << 8);
            },
            256);
        // The first packet is taken at once and blocks the consumer in its callback.
        Packet blocker;
        blocker.body = {0xFF, 0xFF};
        queue.Push(std::move(blocker));
        while (!first_taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (std::uint32_t i = 0; i < 300; ++i) {
            Packet p;
            p.body = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
            queue.Push(std::move(p));
        }
        // 300 pushed into room for 256 pushes out the 44 oldest, numbers 0 to 43.
        EXPECT_EQ(queue.Dropped(), 44u);
        hold.unlock();
        // Waits about two seconds at least before giving up, so a lost packet fails the size check
        // below instead of hanging the test.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> guard(seen_lock);
                if (seen.size() == 257) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Read without its lock, which relies on the queue's destructor having ended the consumer.
    ASSERT_EQ(seen.size(), 257u);
    EXPECT_EQ(seen[0], 0xFFFFu);
    // After the blocker come 44 to 299 in the order they were pushed.
    for (std::uint32_t i = 0; i < 256; ++i) ASSERT_EQ(seen[i + 1], 44 + i);
}

namespace {

// Records the two ways a datagram can go on: straight to the peer's dispatch, or through the
// delivery queue. Both lists share one lock because the queue may fill its list from another
// thread.
struct Sorting : ::testing::Test {
    std::mutex lock;
    std::vector<Packet> dispatched;
    std::vector<Packet> queued;
    korvat_test::UdpLinkPeer peer;

    void SetUp() override {
        Session::ClearState();
        // Acknowledgements verify against this id and the token below, so both are set again after
        // the state is cleared.
        Session::CurrentState().client_id = 5;
        Session::SetEndpointToken(kToken);
        peer.dispatch = [this](const Packet& p) {
            std::lock_guard<std::mutex> guard(lock);
            dispatched.push_back(p);
        };
    }
    void TearDown() override { Session::ClearState(); }
    void Handle(const std::vector<std::uint8_t>& d, std::uint64_t arrival_us) {
        UdpLink::DeliveryQueue queue(
            [this](Packet&& p) {
                std::lock_guard<std::mutex> guard(lock);
                queued.push_back(std::move(p));
            },
            256);
        UdpLink::HandleDatagram(d, arrival_us, queue, peer);
        // The queue lives only for this call; the pause gives its consumer time to hand the packet
        // on before the queue is destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

}  // namespace

TEST_F(Sorting, each_kind_of_datagram_goes_its_own_way) {
    auto& slots = UdpLink::Detail::Udp();
    // Compared with the earlier value rather than zero, since these slots are shared and not owned
    // by the test.
    const std::uint64_t ack0 = slots.last_ack_ms;
    // A verified acknowledgement is noted, never delivered.
    auto ack = Bytes(16, 1);
    const auto mac = testkit::udp_wire::LabelMac(kToken, "GFHZ-XMG-PJBCD-QEJ", 5, ack);
    ack.insert(ack.end(), mac.begin(), mac.begin() + 16);
    auto bad_ack = ack;
    // One flipped bit in the last MAC byte is enough for the acknowledgement to leave no mark.
    bad_ack[31] ^= 0x80;
    Handle(testkit::udp_wire::ServerDatagram(1, 16, bad_ack), 7'000'000);
    EXPECT_EQ(slots.last_ack_ms.load(), ack0);
    Handle(testkit::udp_wire::ServerDatagram(1, 16, ack), 8'000'000);
    // Arrival times come in microseconds and are noted in milliseconds: 8,000,000 becomes 8000.
    EXPECT_EQ(slots.last_ack_ms.load(), 8000u);
    // A pong is noted and dispatched at once; positions are noted and queued.
    Handle(testkit::udp_wire::ServerDatagram(1, 4, Bytes(20, 0)), 9'000'000);
    EXPECT_EQ(slots.last_pong_ms.load(), 9000u);
    Handle(testkit::udp_wire::ServerDatagram(5, 1, Bytes(30, 0)), 10'000'000);
    EXPECT_EQ(slots.last_datagram_ms.load(), 10000u);
    // A short probe is heard but not answered (no socket here either way).
    Handle(testkit::udp_wire::ServerDatagram(1, 21, Bytes(15, 0)), 11'000'000);
    EXPECT_EQ(slots.last_datagram_ms.load(), 11000u);
    // Not datagram ids, malformed or with unknown flags: dropped without a trace.
    Handle(testkit::udp_wire::ServerDatagram(3, 2, Bytes(10, 0)), 12'000'000);
    // Two bytes end before the flags byte, so there is no whole header to read.
    Handle({1, 4}, 12'000'000);
    Handle({5, 1, 2, 0, 0}, 12'000'000);
    Handle({5, 1, 1, 9, 9, 9, 9, 9}, 12'000'000);  // a corrupt compressed body
    // None of the four moved the mark to 12000, so a datagram has to pass these checks before it
    // counts as heard.
    EXPECT_EQ(slots.last_datagram_ms.load(), 11000u);
    std::lock_guard<std::mutex> guard(lock);
    // Only the pong: neither the acknowledgements nor the probe reach dispatch.
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_TRUE(dispatched[0].Is(Wire::Id::Pong));
    EXPECT_EQ(dispatched[0].arrival_us, 9'000'000u);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(queued[0].Is(Wire::MakeId(5, 1)));
    EXPECT_EQ(queued[0].flags, 0);
}
