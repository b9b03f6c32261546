// The datagram link against the game server double's UDP side: the authenticated hellos, the
// readiness over TLS, signed positions, what is dropped, the delivery queue's bound, and the
// upkeep's port moves and reports when the server falls silent (with shortened timings).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "link/catalogue.h"
#include "link/udp_link.h"
#include "link_fixture.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"
#include "testkit/game_udp.h"

using namespace link_test;
namespace steps = testkit::steps;
using testkit::game_wire::Id;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint32_t kClient = 7;

std::uint64_t U64At(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

class Udp : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        Session::ClearState();
        UdpLink::Reset();
    }
    void TearDown() override {
        Session::CurrentState().terminate = true;
        {
            std::lock_guard<std::mutex> guard(lock_);
            gate_open_ = true;
        }
        gate_.notify_all();
        if (udp_thread_.joinable()) udp_thread_.join();
        LinkTest::TearDown();
        Session::ClearState();
    }

    // The TLS side sends the endpoint token and waits for UdpReady; then the datagram link runs.
    // With `token_later` it sends the token only after UdpReady, once the test calls
    // ReleaseToken. `configure` sets the datagram side up before the link says anything to it.
    void Start(std::uint32_t flags, bool token_later = false,
               const std::function<void(testkit::GameUdpServer&)>& configure = {}) {
        auto pair = testkit::StartGameServerPair({ca_.Issue()}, kToken, kClient, flags);
        tcp_ = std::move(pair.tcp);
        udp_ = std::move(pair.udp);
        const auto token = steps::Send(Id(1, 5), std::vector<std::uint8_t>(kToken.begin(), kToken.end()));
        if (token_later)
            tcp_->AddConnection({steps::Expect(Id(1, 8)),
                                 [this](testkit::GameConnection& c) {
                                     while (!token_released_ && !c.stopping())
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     return true;
                                 },
                                 token, steps::Silent()});
        else
            tcp_->AddConnection({token, steps::Expect(Id(1, 8)), steps::Silent()});
        if (configure) configure(*udp_);
        InstallHooks([flags] {
            ServerLink::WelcomeBody w;
            w.client_id = kClient;
            w.server_flags = flags;
            ServerLink::StoreWelcome(w);
            Session::CurrentState().client_id = kClient;
        });
        peer_.dispatch = [](Packet&& p) {
            if (p.Is(Wire::Id::EndpointToken)) UdpLink::SetEndpointToken(std::string(p.body.begin(), p.body.end()));
        };

        udp_peer_ = korvat_test::UdpLinkPeer{};
        korvat_test::UdpLinkPeer& udp_hooks = udp_peer_;
        udp_hooks.dispatch = [this](const Packet& p) {
            std::unique_lock<std::mutex> guard(lock_);
            if (p.category == 5) gate_.wait(guard, [this] { return gate_open_; });
            dispatched_.push_back(p);
        };
        udp_hooks.send_to_game = [this](Wire::PacketId id, std::span<const std::uint8_t> body) {
            std::lock_guard<std::mutex> guard(lock_);
            to_game_.emplace_back(id, std::vector<std::uint8_t>(body.begin(), body.end()));
        };
        udp_hooks.send_udp_state = [this](bool down, const std::string& text) {
            std::lock_guard<std::mutex> guard(lock_);
            udp_states_.emplace_back(down, text);
        };
        // The clock's side: the test sets how many samples it has accepted; a reset empties it.
        udp_hooks.clock_samples = [this] { return clock_samples_.load(); };
        udp_hooks.clock_reset = [this] {
            ++clock_resets_;
            clock_samples_ = 0;
        };
        // Loopback's route never changes: with a route interface set, the test decides it.
        if (route_interface_.load() != 0)
            udp_hooks.route = [this](Net::RouteRecord& out) {
                out = Net::RouteRecord{};
                out.family = 4;
                out.local_address[0] = 127;
                out.local_address[3] = 1;
                out.interface_index = route_interface_.load();
                return true;
            };

        StartLink(tcp_->port());
        ASSERT_TRUE(WaitFor([token_later] {
            return ServerLink::IsTlsUp() && (token_later || UdpLink::EndpointToken() == kToken);
        }));
        udp_thread_ = std::thread([this, port = tcp_->port()] { UdpLink::Run("127.0.0.1", port, udp_peer_); });
    }

    std::vector<std::vector<std::uint8_t>> DispatchedBodies(std::uint8_t category) {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& p : dispatched_)
            if (p.category == category) out.push_back(p.body);
        return out;
    }
    std::vector<std::pair<bool, std::string>> UdpStates() {
        std::lock_guard<std::mutex> guard(lock_);
        return udp_states_;
    }
    void CloseGate() {
        std::lock_guard<std::mutex> guard(lock_);
        gate_open_ = false;
    }
    void OpenGate() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            gate_open_ = true;
        }
        gate_.notify_all();
    }

    void ReleaseToken() { token_released_ = true; }
    std::vector<std::pair<Wire::PacketId, std::vector<std::uint8_t>>> ToGame() {
        std::lock_guard<std::mutex> guard(lock_);
        return to_game_;
    }

    std::atomic<bool> token_released_{false};
    std::atomic<std::uint64_t> clock_samples_{0};
    std::atomic<int> clock_resets_{0};
    std::atomic<std::uint32_t> route_interface_{0};
    std::unique_ptr<testkit::GameServer> tcp_;
    std::unique_ptr<testkit::GameUdpServer> udp_;
    // The datagram link's peer, set by Start; it outlives the thread that uses it.
    korvat_test::UdpLinkPeer udp_peer_;
    std::thread udp_thread_;
    std::mutex lock_;
    std::condition_variable gate_;
    bool gate_open_ = true;
    std::vector<Packet> dispatched_;
    std::vector<std::pair<Wire::PacketId, std::vector<std::uint8_t>>> to_game_;
    std::vector<std::pair<bool, std::string>> udp_states_;
};

}  // namespace

TEST_F(Udp, verified_hellos_readiness_over_tls_and_signed_positions_with_rising_counters) {
    Start(3);  // acknowledges every binding; counter nonces
    ASSERT_TRUE(WaitFor([&] { return udp_->CountOf(1, 6) >= 10; }));
    ASSERT_TRUE(WaitFor([&] { return tcp_->ReceivedCount() >= 1; }));
    EXPECT_EQ(tcp_->Received()[0].id(), Id(1, 8));
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) endpoint bound: the server acknowledged it or its datagrams are arriving"); }));

    std::vector<std::uint64_t> counters;
    for (const auto& d : udp_->Received()) {
        if (d.category != 1 || d.sub_code != 6) continue;
        EXPECT_TRUE(d.mac_ok);
        EXPECT_EQ(d.client_id, kClient);
        counters.push_back(U64At(d.body, 0));
    }
    std::sort(counters.begin(), counters.end());
    for (std::size_t i = 0; i < counters.size(); ++i) ASSERT_EQ(counters[i], i + 1);
    {
        std::lock_guard<std::mutex> guard(lock_);
        ASSERT_FALSE(to_game_.empty());
        EXPECT_EQ(to_game_[0].first, Wire::Id::ClientId);
        EXPECT_EQ(to_game_[0].second, testkit::game_wire::U32(kClient));
    }

    const std::vector<std::uint8_t> position(100, 0x42);
    for (int i = 0; i < 3; ++i) UdpLink::SendDatagram(Wire::MakeId(5, 1), position);
    ASSERT_TRUE(WaitFor([&] { return udp_->CountOf(5, 1) >= 3; }));
    std::uint32_t expected = 1;
    for (const auto& d : udp_->Received()) {
        if (d.category != 5) continue;
        EXPECT_TRUE(d.mac_ok);
        EXPECT_EQ(d.size, 7u + 100 + 4 + 16);
        EXPECT_EQ(d.body, position);
        EXPECT_EQ(d.counter, expected++);
    }
}

TEST_F(Udp, datagrams_from_another_socket_or_over_the_buffer_are_dropped_and_probes_answered) {
    Start(1);
    ASSERT_TRUE(WaitFor([&] { return udp_->CountOf(1, 6) >= 1; }));
    ASSERT_TRUE(udp_->SendFromForeign(5, 1, std::vector<std::uint8_t>{1, 2, 3}));
    std::vector<std::uint8_t> huge(12000, 9);
    huge[0] = 5;
    huge[1] = 1;
    huge[2] = 0;
    ASSERT_TRUE(udp_->SendRaw(huge));
    ASSERT_TRUE(udp_->Send(5, 1, std::vector<std::uint8_t>{4, 5, 6}));
    const std::vector<std::uint8_t> probe(16, 0x5A);
    ASSERT_TRUE(udp_->Send(1, 21, probe));
    ASSERT_TRUE(WaitFor([&] { return !DispatchedBodies(5).empty(); }));
    ASSERT_TRUE(WaitFor([&] { return udp_->CountOf(1, 22) >= 1; }));
    EXPECT_EQ(DispatchedBodies(5), (std::vector<std::vector<std::uint8_t>>{{4, 5, 6}}));
    EXPECT_TRUE(Logged("(UDP) dropping datagrams that do not come from the server"));
    EXPECT_TRUE(Logged("(UDP) dropping a datagram over 10240 bytes"));
    for (const auto& d : udp_->Received())
        if (d.category == 1 && d.sub_code == 22) {
            EXPECT_EQ(d.body, probe);
        }
}

TEST_F(Udp, a_burst_of_300_while_the_game_is_behind_keeps_the_newest_256) {
    Core::MutableTimings().udp_drop_report_ms = 100;
    Start(1);
    udp_->set_answer_pings(false);
    ASSERT_TRUE(WaitFor([&] { return udp_->CountOf(1, 6) >= 1; }));
    CloseGate();
    ASSERT_TRUE(udp_->Send(5, 1, std::vector<std::uint8_t>{0xFF, 0xFF}));  // taken, then held at the gate
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Paced a little, so that the system's receive buffer of a busy machine does not drop any:
    // the queue, not the socket, is to do the dropping.
    for (std::uint32_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(udp_->Send(5, 1, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first report comes at once, later ones at most every 100 ms here: together they count 44.
    ASSERT_TRUE(WaitFor([] {
        int total = 0;
        for (const auto& line : LinesWith("(UDP) the game is behind on reading: dropped "))
            total += std::stoi(line.substr(line.find("dropped ") + 8));
        return total == 44;
    }));
    OpenGate();
    ASSERT_TRUE(WaitFor([&] { return DispatchedBodies(5).size() >= 257; }));
    const auto bodies = DispatchedBodies(5);
    ASSERT_EQ(bodies.size(), 257u);
    for (std::uint32_t i = 0; i < 256; ++i) ASSERT_EQ(bodies[i + 1][0] | bodies[i + 1][1] << 8, static_cast<int>(44 + i));
}

TEST_F(Udp, silence_moves_the_port_three_times_reports_udp_down_and_udp_up_when_traffic_returns) {
    auto& t = Core::MutableTimings();
    t.udp_move_after_ms = 300;
    t.udp_down_after_ms = 750;
    t.udp_pong_silence_ms = 200;
    t.udp_binding_lost_ms = 400;
    t.udp_ping_fast_ms = 50;
    t.udp_ping_slow_ms = 50;
    t.udp_hello_first_gap_ms = 50;
    t.udp_hello_max_gap_ms = 200;
    Start(1);
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) endpoint bound"); }));
    udp_->set_silent(true);
    ASSERT_TRUE(WaitFor([] { return LinesWith("(UDP) moved from local port").size() >= 3; }));
    ASSERT_TRUE(WaitFor([&] { return !UdpStates().empty(); }));
    const int second_move = LineIndex("moving to a new local port", LineIndex("moving to a new local port") + 1);
    const int down = LineIndex("s - other players' cars stand still");
    const int third_move = LineIndex("moving to a new local port", second_move + 1);
    EXPECT_TRUE(Logged("- other players' cars stand still and the ping is unknown."));
    EXPECT_LT(second_move, down);
    EXPECT_LT(down, third_move);
    // The first port and three moves.
    EXPECT_TRUE(WaitFor([&] { return udp_->SourcePorts().size() >= 4; }));

    udp_->set_silent(false);
    ASSERT_TRUE(WaitFor([&] { return UdpStates().size() >= 2; }));
    const auto states = UdpStates();
    EXPECT_TRUE(states[0].first);
    EXPECT_EQ(states[0].second.rfind("Nothing from the server over UDP for ", 0), 0u);
    EXPECT_FALSE(states[1].first);
    EXPECT_EQ(states[1].second, "The server's datagrams arrive again");
    EXPECT_TRUE(Logged("UDP: the server's datagrams arrive again"));
}

TEST_F(Udp, without_an_endpoint_token_positions_go_unsigned_and_a_token_that_comes_later_starts_the_hellos) {
    Core::MutableTimings().udp_token_checks = 4;
    Start(1, /*token_later=*/true);
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) no endpoint token from the server; position sync will not work"); }));
    // The channel goes on as set up: the game hears its client id, the server hears that the
    // datagram side is ready, and the first ping goes out with an empty body.
    ASSERT_TRUE(WaitFor([&] {
        const auto got = udp_->Received();
        return std::any_of(got.begin(), got.end(), [](const auto& d) { return d.sub_code == 3 && d.body.empty(); });
    }));
    ASSERT_TRUE(WaitFor([&] { return tcp_->ReceivedCount() >= 1; }));
    EXPECT_EQ(tcp_->Received()[0].id(), Id(1, 8));
    ASSERT_FALSE(ToGame().empty());
    EXPECT_EQ(ToGame()[0].first, Wire::Id::ClientId);

    const std::vector<std::uint8_t> position(100, 0x42);
    UdpLink::SendDatagram(Wire::MakeId(5, 1), position);
    ASSERT_TRUE(WaitFor([&] { return udp_->CountOf(5, 1) >= 1; }));
    EXPECT_EQ(udp_->CountOf(1, 6), 0u) << "no hello without a token";
    for (const auto& d : udp_->Received())
        if (d.category == 5) {
            EXPECT_EQ(d.size, 7u + 100) << "no counter and no MAC";
        }

    ReleaseToken();
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) endpoint bound"); }));
    UdpLink::SendDatagram(Wire::MakeId(5, 1), position);
    ASSERT_TRUE(WaitFor([&] { return udp_->CountOf(5, 1) >= 2; }));
    std::vector<testkit::UdpDatagram> hellos, positions;
    for (const auto& d : udp_->Received()) {
        if (d.category == 1 && d.sub_code == 6) hellos.push_back(d);
        if (d.category == 5) positions.push_back(d);
    }
    ASSERT_FALSE(hellos.empty());
    EXPECT_TRUE(hellos[0].mac_ok);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[1].size, 7u + 100 + 4 + 16);
    EXPECT_TRUE(positions[1].mac_ok);
    EXPECT_EQ(positions[1].counter, 1u) << "the unsigned datagram used no counter";
}

TEST_F(Udp, a_channel_that_cannot_start_ends_the_session_with_its_reason) {
    struct Row {
        std::string host;
        int port;
    };
    // No name lookup here: the session gives the channel the address it already resolved.
    const std::vector<Row> rows = {{"localhost", 4000}, {"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"", 4000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host + ":" + std::to_string(row.port));
        Session::CurrentState().terminate = false;
        UiState::Set(UiState::Loading, "");
        UdpLink::Run(row.host, row.port, udp_peer_);
        EXPECT_TRUE(Session::CurrentState().terminate.load());
        EXPECT_TRUE(Logged("(UDP) could not build the server address for " + row.host));
        std::uint8_t code = 0;
        EXPECT_EQ(StateDetail(code), "Could not start the UDP link to the server");
        EXPECT_EQ(code, UiState::Disconnected);
        EXPECT_FALSE(Logged("(UDP) receiving"));
        EXPECT_EQ(LinesWith("disconnected from server").size(), static_cast<std::size_t>(&row - rows.data() + 1));
    }
}

TEST_F(Udp, an_unconfirmed_binding_is_explained_once_after_the_sixth_hello_by_what_the_server_flags_promise) {
    struct Row {
        std::uint32_t flags;
        bool acknowledge;
        std::string ending;
    };
    // Without flag bit 0 neither acknowledgements nor pongs prove the binding; with it, a server
    // that answers nothing leaves it unproved.
    const std::vector<Row> rows = {
        {0, true, " (expected while no other player sends positions)"},
        {1, false,
         " (the server acknowledges every binding and no acknowledgement came back: our Hellos or its replies are lost "
         "on the way)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        auto& t = Core::MutableTimings();
        t.udp_hello_first_gap_ms = 20;
        t.udp_hello_max_gap_ms = 1000;
        Start(row.flags, false, [&](testkit::GameUdpServer& udp) {
            udp.set_acknowledge(row.acknowledge);
            udp.set_answer_pings(row.acknowledge);
        });
        ASSERT_TRUE(WaitFor([] { return Logged("UDP binding not confirmed yet; repeating UdpHello every 1 s"); }));
        const auto lines = LinesWith("UDP binding not confirmed yet");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("every 1 s" + row.ending), std::string::npos) << lines[0];
        EXPECT_FALSE(Logged("(UDP) endpoint bound"));
        TearDown();
        SetUp();
    }
}

TEST_F(Udp, pongs_that_stop_are_reported_once_and_their_return_is_noted) {
    auto& t = Core::MutableTimings();
    t.udp_pong_silence_ms = 300;
    t.udp_ping_fast_ms = 50;
    t.udp_ping_slow_ms = 50;
    Start(1);
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) endpoint bound"); }));
    udp_->set_answer_pings(false);
    ASSERT_TRUE(WaitFor([] { return Logged("UDP path silent "); }));
    EXPECT_TRUE(Logged("s (no Pong); repeating UdpHello"));
    udp_->set_answer_pings(true);
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) Pongs are back"); }));
    EXPECT_EQ(LinesWith("UDP path silent ").size(), 1u);
}

// Pings come fast while the clock still collects samples and slowly once it has 8; a reset of
// the clock (here by a port move) brings the fast pace back. The slow pace is set so long that
// no slow ping can come within the test.
TEST_F(Udp, pings_are_fast_until_the_clock_has_eight_samples_and_fast_again_after_a_reset) {
    auto& t = Core::MutableTimings();
    t.udp_ping_fast_ms = 20;
    t.udp_ping_slow_ms = 600000;
    const auto pings = [this] { return udp_->CountOf(1, 3); };
    Start(1);
    ASSERT_TRUE(WaitFor([&] { return Logged("(UDP) endpoint bound"); }));
    ASSERT_TRUE(WaitFor([&] { return pings() >= 6; })) << "the fast pace while the clock is short of samples";

    clock_samples_ = 8;
    const std::size_t settled = pings() + 2;  // one may be due at the fast pace, one on its way
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(pings(), settled) << "no fast pings once the clock has its samples";

    const int resets = clock_resets_.load();
    UdpLink::RequestRebind();
    ASSERT_TRUE(WaitFor([&] { return clock_resets_.load() > resets; }));
    const std::size_t after_reset = pings();
    EXPECT_TRUE(WaitFor([&] { return pings() >= after_reset + 5; })) << "fast again after the clock's reset";
}

// A resumed server link resets the clock through the datagram link that runs; once that link
// has ended, nothing is left to reach.
TEST_F(Udp, a_clock_reset_reaches_the_running_datagram_link_and_nothing_after_it_ends) {
    Start(1);
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) receiving"); }));
    const int before = clock_resets_.load();
    UdpLink::ResetClock();
    EXPECT_EQ(clock_resets_.load(), before + 1);

    Session::CurrentState().terminate = true;
    udp_thread_.join();
    const int ended = clock_resets_.load();
    UdpLink::ResetClock();
    EXPECT_EQ(clock_resets_.load(), ended) << "the peer of an ended datagram link was called";
}

// A new route to the server (another interface) moves the socket to a new local port, resets
// the clock and the ping, and the server hears the hello from the new port.
TEST_F(Udp, a_route_change_moves_to_a_new_local_port_and_resets_the_clock) {
    Core::MutableTimings().udp_route_check_ms = 20;
    route_interface_ = 1;
    Start(1);
    ASSERT_TRUE(WaitFor([&] { return Logged("(UDP) endpoint bound"); }));
    // Route checks with the same answer change nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(Logged("route to the server changed"));
    EXPECT_FALSE(Logged("(UDP) moved from local port"));
    const std::uint16_t before = UdpLink::LocalPort();
    ASSERT_NE(before, 0);
    const int resets = clock_resets_.load();
    Session::CurrentState().ping_ms = 35;

    route_interface_ = 2;
    ASSERT_TRUE(WaitFor([] { return Logged("UDP: route to the server changed; moving to a new local port"); }));
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) moved from local port"); }));
    EXPECT_NE(UdpLink::LocalPort(), before);
    EXPECT_EQ(Session::CurrentState().ping_ms.load(), -1);
    EXPECT_GT(clock_resets_.load(), resets);
    EXPECT_TRUE(WaitFor([&] { return udp_->SourcePorts().size() >= 2; })) << "the server hears the new port";
    EXPECT_EQ(LinesWith("route to the server changed").size(), 1u);
}

// The session's end shuts the datagram socket down, which makes the UDP thread's blocked
// receive return; the thread, which owns the socket, closes it on its way out. The receive
// time-out here is far longer than the wait, so the thread is woken by the shutdown (or by a
// datagram of the server's that happens to come), and no terminating thread closes the number
// while the receive may still be on it.
TEST_F(Udp, terminate_wakes_the_receive_and_the_link_thread_alone_closes_its_socket) {
    Core::MutableTimings().udp_socket_timeout_ms = 600000;
    Start(1);
    ASSERT_TRUE(WaitFor([] { return UdpLink::LocalPort() != 0 && Logged("(UDP) receiving"); }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(Session::Terminate);
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(WaitFor([] { return Logged("(UDP) stopped receiving"); })) << "the shutdown wakes the receive";
    udp_thread_.join();
    EXPECT_EQ(UdpLink::LocalPort(), 0) << "the link's thread closes its socket as it ends";
}
