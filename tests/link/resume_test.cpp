// Link resume against the game server double: a killed link comes back with Hello and Resume,
// and the game hears of each attempt; refusals, another certificate and a window that runs out
// end the session.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "link/catalogue.h"
#include "link/link_resume.h"
#include "link/udp_link.h"
#include "link_fixture.h"
#include "platform/sockets.h"
#include "base/options.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

using namespace link_test;
namespace steps = testkit::steps;
using testkit::game_wire::Id;

namespace {

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> Token32() {
    std::vector<std::uint8_t> t(32);
    for (int i = 0; i < 32; ++i) t[i] = static_cast<std::uint8_t>(i + 1);
    return t;
}

// Client id, the 32-byte resume token, the window in seconds and the server flags.
std::vector<std::uint8_t> Welcome(std::uint32_t client_id, std::uint16_t window, std::uint32_t flags = 0) {
    auto body = testkit::game_wire::U32(client_id);
    const auto token = Token32();
    body.insert(body.end(), token.begin(), token.end());
    body.push_back(static_cast<std::uint8_t>(window));
    body.push_back(static_cast<std::uint8_t>(window >> 8));
    const auto f = testkit::game_wire::U32(flags);
    body.insert(body.end(), f.begin(), f.end());
    return body;
}

class Resume : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        Session::ClearState();
        Session::SetEndpointToken(std::string(64, 'a'));
    }
    void TearDown() override {
        LinkTest::TearDown();
        Session::ClearState();
    }

    // The join stores the Welcome and its client id; resume is the real episode; an endpoint
    // token goes to the datagram link, as the relay's dispatch does it.
    void Install(std::vector<std::uint8_t> welcome) {
        InstallHooks([welcome] {
            ServerLink::WelcomeBody w;
            ServerLink::ParseWelcome(welcome, w);
            ServerLink::StoreWelcome(w);
            Session::CurrentState().client_id = w.client_id;
        });
        peer_.resume = ServerLink::ResumeLoop;
        auto record = peer_.dispatch;
        peer_.dispatch = [record](Packet&& p) {
            if (p.Is(Wire::Id::EndpointToken)) UdpLink::SetEndpointToken(std::string(p.body.begin(), p.body.end()));
            record(std::move(p));
        };
    }

    std::vector<std::pair<Wire::PacketId, std::vector<std::uint8_t>>> ToGame() {
        std::lock_guard<std::mutex> guard(delivered_.mutex);
        return delivered_.to_game;
    }
    bool GameHeard(Wire::PacketId id) {
        for (const auto& [got, body] : ToGame())
            if (got == id) return true;
        return false;
    }
    std::string Detail(std::uint8_t& code) { return StateDetail(code); }
};

}  // namespace

TEST_F(Resume, a_killed_link_comes_back_with_hello_and_resume_and_the_game_hears_each_step) {
    Core::CurrentOptions().name = "Tester";
    testkit::GameServer server({ca_.Issue()});
    server.AddConnection({steps::Reset()});
    server.AddConnection({steps::Expect(Id(1, 1)), steps::Expect(Id(1, 15)), steps::Send(Id(1, 2), Welcome(9, 30)),
                          steps::Send(Id(1, 5), std::vector<std::uint8_t>(64, 'b')), steps::Expect(Id(1, 8)),
                          steps::Silent()});
    Install(Welcome(3, 30));
    StartLink(server.port());
    ASSERT_TRUE(WaitFor([&] { return GameHeard(Wire::Id::Resumed); }));
    ASSERT_TRUE(WaitFor([&] { return server.ReceivedCount() >= 3; }));

    const auto frames = server.Received();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].id(), Id(1, 1));
    EXPECT_EQ(frames[0].body, (std::vector<std::uint8_t>{25, 0, 'T', 'e', 's', 't', 'e', 'r'}));
    EXPECT_EQ(frames[1].id(), Id(1, 15));
    auto resume = testkit::game_wire::U32(3);
    const auto token = Token32();
    resume.insert(resume.end(), token.begin(), token.end());
    EXPECT_EQ(frames[1].body, resume);
    EXPECT_EQ(frames[2].id(), Id(1, 8));

    const auto to_game = ToGame();
    ASSERT_EQ(to_game.size(), 3u);
    EXPECT_EQ(to_game[0].first, Wire::Id::Reconnecting);
    ASSERT_EQ(to_game[0].second.size(), 3u);
    EXPECT_EQ(to_game[0].second[0], 1);
    const int delay = to_game[0].second[1] | to_game[0].second[2] << 8;
    EXPECT_GE(delay, 400);
    EXPECT_LE(delay, 600);
    EXPECT_TRUE(Logged("link: resume attempt 1 in " + std::to_string(delay) + " ms"));
    EXPECT_EQ(to_game[1].first, Wire::Id::ClientId);
    EXPECT_EQ(to_game[1].second, testkit::game_wire::U32(9));
    EXPECT_EQ(to_game[2].first, Wire::Id::Resumed);
    EXPECT_TRUE(to_game[2].second.empty());

    EXPECT_EQ(Session::CurrentState().client_id.load(), 9u);
    EXPECT_EQ(UdpLink::EndpointToken(), std::string(64, 'b'));
    EXPECT_FALSE(Logged("no new UDP key after the resume"));
    EXPECT_TRUE(Logged("session resumed after 0 s (attempt 1)"));
    EXPECT_FALSE(ServerLink::IsBroken());
    std::uint8_t code = 0;
    EXPECT_EQ(Detail(code), "");
    EXPECT_EQ(code, UiState::Done);
}

TEST_F(Resume, an_empty_refusal_ends_the_session_with_resume_rejected) {
    testkit::GameServer server({ca_.Issue()});
    server.AddConnection({steps::Reset()});
    server.AddConnection({steps::Expect(Id(1, 1)), steps::Expect(Id(1, 15)), steps::Send(Id(2, 1), {})});
    Install(Welcome(3, 30));
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    std::uint8_t code = 0;
    EXPECT_EQ(Detail(code), "Resume rejected");
    EXPECT_EQ(code, UiState::Disconnected);
    EXPECT_TRUE(Logged("the server refused to resume the session: "));
    EXPECT_FALSE(GameHeard(Wire::Id::Resumed));
    EXPECT_TRUE(Session::CurrentState().terminate.load());
}

// The second server presents another certificate on the same port. With the pin remembered the
// resume refuses it and the store keeps the genuine server's pin; with the pin store lost after
// the link broke, the resume still refuses a server that is not the one of the session, and
// remembers nothing of it, so the next fresh join cannot trust the impostor.
TEST_F(Resume, another_certificate_on_reconnect_ends_the_episode_with_a_mismatch_and_is_never_remembered) {
    for (const bool lose_pin_store : {false, true}) {
        SCOPED_TRACE(lose_pin_store ? "pin store lost" : "pin remembered");
        std::uint16_t port = 0;
        {
            testkit::GameServer first({ca_.Issue()});
            port = first.port();
            first.AddConnection({steps::Reset()});
            Install(Welcome(3, 30));
            StartLink(port);
            ASSERT_TRUE(WaitFor([] { return Logged("link: broken"); }));
        }
        // Nothing listens on the port now: every attempt so far failed before TLS.
        const std::string genuine_pins = ReadText(KnownServers());
        ASSERT_FALSE(genuine_pins.empty());
        if (lose_pin_store) std::filesystem::remove(KnownServers());
        testkit::GameServerOptions other{ca_.Issue()};
        other.port = port;
        testkit::GameServer second(other);
        ASSERT_TRUE(JoinLink());
        std::uint8_t code = 0;
        EXPECT_NE(Detail(code).find("server certificate fingerprint mismatch ("), std::string::npos) << Detail(code);
        EXPECT_EQ(code, UiState::Disconnected);
        EXPECT_FALSE(GameHeard(Wire::Id::Resumed));
        if (lose_pin_store) {
            EXPECT_FALSE(std::filesystem::exists(KnownServers())) << ReadText(KnownServers());
        } else {
            EXPECT_EQ(ReadText(KnownServers()), genuine_pins);
        }
        TearDown();
        SetUp();
        delivered_.to_game.clear();
    }
}

TEST_F(Resume, a_window_that_runs_out_closes_the_session) {
    std::uint16_t port = 0;
    {
        testkit::GameServer server({ca_.Issue()});
        port = server.port();
        server.AddConnection({steps::Reset()});
        Install(Welcome(3, 1));
        StartLink(port);
        ASSERT_TRUE(WaitFor([] { return Logged("link: broken"); }));
    }
    // Nothing listens on the port any more, and it stays ours: a socket bound there without
    // listening refuses every connect, where a freed port could be handed to another test's
    // server in the meantime.
    const platform::SocketHandle holder = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    const bool held = holder != platform::kInvalidSocket && platform::Bind(holder, platform::LoopbackV4(port));
    const bool joined = JoinLink();
    if (holder != platform::kInvalidSocket) platform::CloseSocket(holder);
    ASSERT_TRUE(held);
    ASSERT_TRUE(joined);
    std::uint8_t code = 0;
    EXPECT_EQ(Detail(code), "Connection to the server lost");
    EXPECT_EQ(code, UiState::Disconnected);
    EXPECT_TRUE(Logged("the server did not take the session back within 1 s (last attempt: the server did not accept a "
                       "connection)"));
    EXPECT_TRUE(Logged("(TCP) resume attempt 1 failed: the server did not accept a connection"));
    EXPECT_FALSE(GameHeard(Wire::Id::Resumed));
}

TEST_F(Resume, a_resume_that_gets_no_answer_is_tried_again_until_the_window_runs_out) {
    Core::MutableTimings().resume_answer_ms = 1000;
    testkit::GameServer server({ca_.Issue()});
    server.AddConnection({steps::Reset()});
    // Every reconnect is taken and read, and never answered.
    for (int i = 0; i < 3; ++i) server.AddConnection({steps::Expect(Id(1, 1)), steps::Expect(Id(1, 15)), steps::Silent()});
    Install(Welcome(3, 2));
    StartLink(server.port());
    ASSERT_TRUE(JoinLink());
    EXPECT_TRUE(Logged("(TCP) resume attempt 1 failed: no answer to Resume within 1 s"));
    EXPECT_TRUE(Logged("the server did not take the session back within 2 s (last attempt: no answer to Resume within 1 s)"));
    std::uint8_t code = 0;
    EXPECT_EQ(Detail(code), "Connection to the server lost");
    EXPECT_EQ(code, UiState::Disconnected);
    EXPECT_FALSE(GameHeard(Wire::Id::Resumed));
    EXPECT_TRUE(Session::CurrentState().terminate.load());
    const auto frames = server.Received();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].id(), Id(1, 15));
}

TEST_F(Resume, a_resume_without_a_new_endpoint_token_keeps_the_previous_one) {
    Core::MutableTimings().resume_token_turns = 4;
    testkit::GameServer server({ca_.Issue()});
    server.AddConnection({steps::Reset()});
    server.AddConnection({steps::Expect(Id(1, 1)), steps::Expect(Id(1, 15)), steps::Send(Id(1, 2), Welcome(3, 30)),
                          steps::Expect(Id(1, 8)), steps::Silent()});
    Install(Welcome(3, 30));
    StartLink(server.port());
    ASSERT_TRUE(WaitFor([&] { return GameHeard(Wire::Id::Resumed); }));
    EXPECT_TRUE(Logged("(TCP) no new UDP key after the resume; keeping the previous one"));
    EXPECT_EQ(UdpLink::EndpointToken(), std::string(64, 'a'));
    ASSERT_TRUE(WaitFor([&] { return server.ReceivedCount() >= 3; }));
    EXPECT_EQ(server.Received()[2].id(), Id(1, 8)) << "UdpReady follows the resume all the same";
    // The same client id: the game hears no new one.
    for (const auto& [id, body] : ToGame()) EXPECT_NE(id, Wire::Id::ClientId);
}
