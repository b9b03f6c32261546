// Whole runs of the core (korvat-testkit-launcher in a child process with a time limit) served
// by the game's loopback client on both channels, against the game server double over TLS and
// the directory double: the game taking over the launcher's join, the auto-connect, traffic both
// ways in order with arrival stamps, the backlog first, and a session ended by the relay's close
// followed by a new join.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "testkit/child_process.h"
#include "support/temp_folder.h"
#include "support/test_ca_trust.h"
#include "testkit/directory_server.h"
#include "testkit/game_client.h"
#include "testkit/game_handshake.h"
#include "testkit/game_server.h"
#include "testkit/jws.h"

namespace {

namespace cw = testkit::client_wire;
namespace hs = testkit::hs;
namespace steps = testkit::steps;
namespace fs = std::filesystem;

bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::uint8_t> JoinRequest(std::uint16_t port, const std::string& host) {
    auto body = cw::U16(port);
    body.insert(body.end(), host.begin(), host.end());
    return body;
}

class SessionRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        const testkit::TestCa& ca = testsupport::TrustedTestCa();
        fs::create_directories(data_dir());
        ca.WriteCertificate(data_dir() / "cacert.pem");
        fs::create_directories(temp_.path() / "user" / "current");
        fs::create_directories(game_dir());
        std::ofstream(game_dir() / "integrity.json") << "{\"buildinfo\":\"0.32\",\"integritydata\":[]}";
        directory_ = std::make_unique<testkit::DirectoryServer>(ca, minter_);
        testkit::GameServerOptions options;
        options.certificate = ca.IssueLocalhost();
        server_ = std::make_unique<testkit::GameServer>(options);
        port_ = static_cast<std::uint16_t>(korvat_test::FreePortPair());
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        command_.Close();
        traffic_.Close();
        if (started_ && child_.Wait(0) == -1) {
            child_.Signal(platform::ProcessSignal::Interrupt);
            child_.Wait(10000);
        }
        server_->Stop();
        directory_->Stop();
    }

    fs::path data_dir() const { return temp_.path() / "data"; }
    fs::path game_dir() const { return temp_.path() / "BeamNG.drive"; }
    fs::path user_folder() const { return temp_.path() / "user" / "current"; }
    std::string Server() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    std::vector<testkit::GameStep> Handshake() const {
        testkit::HandshakePlan plan;
        plan.host_permit = minter_.HostPermit("5f0c2a9e-6d3b-4e61-9a7c-0b1d2e3f4a5b", server_->fingerprint());
        plan.check_level = 0;
        return steps::Handshake(plan);
    }

    void Start(const std::string& server_text) {
        std::vector<std::string> args = {"--directory-url", directory_->BaseUrl(), "--permit-issuer", minter_.issuer,
                                         "--permit-signer", minter_.kid + "=" + minter_.key.public_b64,
                                         "--credential-folder", (temp_.path() / "credentials").string(), "--",
                                         "--data-dir", data_dir().string(), "--cache-dir", (temp_.path() / "cache").string(),
                                         "--port", std::to_string(port_), "--no-launch", "--game-dir",
                                         game_dir().string(), "--user-path", (temp_.path() / "user").string(),
                                         "--ticket", "given-ticket"};
        if (!server_text.empty()) {
            args.push_back("--server");
            args.push_back(server_text);
        }
        started_ = child_.Start(korvat_test::BuiltProgram("testkit/korvat-testkit-launcher"), args);
        ASSERT_TRUE(started_);
    }

    // A run that joins the server with `script`, holds it, and has the game attach and take it.
    void StartAttached(const std::vector<testkit::GameStep>& script) {
        server_->AddConnection(script);
        Start(Server());
        ASSERT_TRUE(child_.WaitForStderr("holding the server until the game attaches", 20000)) << child_.Stderr();
        ConnectCommand();
        ASSERT_TRUE(child_.WaitForStderr("the game attached, finishing the join to " + Server(), 30000)) << child_.Stderr();
    }
    // The game's side: the token from the user folder, then the connection and its token frame.
    void ConnectCommand() {
        ASSERT_TRUE(child_.WaitForStderr("Command channel starting", 20000)) << child_.Stderr();
        const std::string token = cw::ReadTokenFile(user_folder());
        ASSERT_EQ(token.size(), 64u);
        ASSERT_TRUE(command_.Connect(port_));
        ASSERT_TRUE(command_.SendToken(token));
    }
    void ConnectTraffic() {
        const std::string token = cw::ReadTokenFile(user_folder());
        ASSERT_TRUE(traffic_.Connect(static_cast<std::uint16_t>(port_ + 1)));
        ASSERT_TRUE(traffic_.SendToken(token));
    }
    // The next relay frame that is not an arrival stamp; the stamp before it, when one came.
    bool ReadTraffic(testkit::ClientFrame& out, testkit::ClientFrame* stamp = nullptr) {
        if (stamp) *stamp = {};
        for (;;) {
            if (!traffic_.Read(out, 15000)) return false;
            if (out.category == 7 && out.sub_code == 21) {
                if (stamp) *stamp = out;
                continue;
            }
            return true;
        }
    }
    std::vector<std::string> ServerReceivedTexts(std::uint8_t category) const {
        std::vector<std::string> out;
        for (const auto& f : server_->Received())
            if (f.category == category) out.emplace_back(f.body.begin(), f.body.end());
        return out;
    }

    korvat_test::TempFolder temp_;
    testkit::PermitMinter minter_;
    std::unique_ptr<testkit::DirectoryServer> directory_;
    std::unique_ptr<testkit::GameServer> server_;
    std::uint16_t port_ = 0;
    korvat_test::ChildProcess child_;
    bool started_ = false;
    testkit::LoopbackClient command_;
    testkit::LoopbackClient traffic_;
};

TEST_F(SessionRunTest, the_game_takes_over_the_held_join_and_traffic_flows_both_ways_in_order) {
    auto script = Handshake();
    // Sent before the game's traffic channel is up: they wait in the backlog, the client code
    // in its own list.
    for (int i = 0; i < 5; ++i) script.push_back(steps::Send(testkit::game_wire::Id(4, 1), cw::Text("b" + std::to_string(i))));
    script.push_back(steps::Send(testkit::game_wire::Id(3, 7), cw::Text("client code")));
    // The game's frames, read in order; then the server's live frames.
    script.push_back(steps::Exchange({}, 5));
    script.push_back(steps::Send(hs::Pong, {}));  // un-stamped: consumed by the launcher
    script.push_back(steps::Send(testkit::game_wire::Id(1, 7), cw::Text("Weekend Race")));
    for (int i = 0; i < 5; ++i) script.push_back(steps::Send(testkit::game_wire::Id(4, 1), cw::Text("l" + std::to_string(i))));
    script.push_back(steps::AwaitClose());
    ASSERT_NO_FATAL_FAILURE(StartAttached(script));
    // The clock service: from here on relayed packets carry arrival stamps.
    ASSERT_TRUE(command_.Send(7, 19, cw::U64(77)));
    testkit::ClientFrame clock;
    ASSERT_TRUE(command_.ReadUntil(clock, 7, 20));
    EXPECT_EQ(cw::LoadU64(clock.body.data()), 77u);

    ConnectTraffic();
    testkit::ClientFrame f;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(ReadTraffic(f)) << traffic_.Transcript() << child_.Stderr();
        EXPECT_EQ(f.text(), "b" + std::to_string(i)) << "the backlog first, in order";
    }
    ASSERT_TRUE(ReadTraffic(f));
    EXPECT_EQ(f.category, 3);
    EXPECT_EQ(f.text(), "client code");

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(traffic_.Send(4, 2, cw::Text("g" + std::to_string(i))));
    for (int i = 0; i < 5; ++i) {
        testkit::ClientFrame stamp;
        ASSERT_TRUE(ReadTraffic(f, &stamp)) << traffic_.Transcript() << child_.Stderr();
        EXPECT_EQ(f.text(), "l" + std::to_string(i));
        // The TLS link gives its packets no arrival time (only datagrams carry one), so even
        // with the clock service on they come without a stamp.
        EXPECT_EQ(stamp.sub_code, 0) << traffic_.Transcript();
    }
    EXPECT_EQ(ServerReceivedTexts(4), (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4"}));
    EXPECT_TRUE(WaitUntil([&] { return child_.Stdout().find("{\"state\":\"done\",\"detail\":\"\"}") != std::string::npos; }))
        << child_.Stdout();

    ASSERT_TRUE(command_.Send(7, 10));
    ASSERT_TRUE(command_.ReadUntil(f, 7, 11));
    EXPECT_EQ(f.text(), "Weekend Race");
    child_.Signal(platform::ProcessSignal::Interrupt);
    EXPECT_EQ(child_.Wait(10000), 130) << child_.Stderr();
}

TEST_F(SessionRunTest, a_game_that_comes_after_the_held_session_ended_auto_connects_to_the_runs_server) {
    auto first = Handshake();
    first.push_back(steps::Close(true));
    server_->AddConnection(first);
    auto second = Handshake();
    second.push_back(steps::AwaitClose());
    server_->AddConnection(second);

    Start(Server());
    ASSERT_TRUE(child_.WaitForStderr("holding the server until the game attaches", 20000)) << child_.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return child_.Stderr().find("(Relay) session ended") != std::string::npos; }))
        << child_.Stderr();
    ConnectCommand();
    ASSERT_TRUE(child_.WaitForStderr("auto-connecting to default server " + Server(), 30000)) << child_.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return server_->Accepted() == 2; })) << child_.Stderr();
    // A second connection of the game takes no server by itself.
    command_.Close();
    ASSERT_TRUE(child_.WaitForStderr("detached from command channel, waiting for it to reattach", 30000));
    ConnectCommand();
    testkit::ClientFrame f;
    ASSERT_TRUE(command_.Send(7, 1));
    ASSERT_TRUE(command_.ReadUntil(f, 7, 1));
    EXPECT_EQ(server_->Accepted(), 2u);
    const std::string log = child_.Stderr();
    EXPECT_EQ(log.find("auto-connecting"), log.rfind("auto-connecting")) << log;
}

TEST_F(SessionRunTest, closing_the_relay_ends_the_session_and_a_later_join_works) {
    for (int n = 0; n < 2; ++n) {
        auto script = Handshake();
        script.push_back(steps::Exchange({}, 1));
        script.push_back(steps::Send(testkit::game_wire::Id(4, 1), cw::Text("session " + std::to_string(n))));
        script.push_back(steps::AwaitClose());
        server_->AddConnection(script);
    }
    Start("");
    ConnectCommand();
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(command_.Send(7, 4, JoinRequest(server_->port(), "127.0.0.1")));
        // The game's traffic goes to the server once the join holds it (a frame for a link that is
        // not up yet would end the session).
        // The game's own join installs the mods in step with the game and holds nothing.
        ASSERT_TRUE(WaitUntil([&] { return Count(child_.Stderr(), "handshake complete") == n + 1; }))
            << child_.Stderr();
        ConnectTraffic();
        ASSERT_TRUE(traffic_.Send(4, 2, cw::Text("hello " + std::to_string(n))));
        testkit::ClientFrame f;
        ASSERT_TRUE(ReadTraffic(f)) << child_.Stderr();
        EXPECT_EQ(f.text(), "session " + std::to_string(n));
        traffic_.Close();
        // The server link leaves: the double sees the launcher's close.
        ASSERT_TRUE(server_->WaitConnectionsDone(static_cast<std::size_t>(n + 1), 15000)) << child_.Stderr();
    }
    EXPECT_EQ(ServerReceivedTexts(4), (std::vector<std::string>{"hello 0", "hello 1"}));
    const std::string log = child_.Stderr();
    EXPECT_NE(log.find("(Relay) game traffic channel closed: the game closed the connection"), std::string::npos) << log;
    child_.Signal(platform::ProcessSignal::Interrupt);
    EXPECT_EQ(child_.Wait(10000), 130) << log;
}

TEST_F(SessionRunTest, bursts_cross_the_relay_whole_and_in_order_both_ways) {
    constexpr int kBurst = 2000;
    // The server's burst in one write, ended by a packet the launcher consumes (the server's
    // name).
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < kBurst; ++i) {
        const auto f = testkit::game_wire::Frame(testkit::game_wire::Id(4, 1), cw::Text("s" + std::to_string(i)));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    const auto name = testkit::game_wire::Frame(testkit::game_wire::Id(1, 7), cw::Text("Weekend Race"));
    burst.insert(burst.end(), name.begin(), name.end());
    auto script = Handshake();
    script.push_back(steps::Exchange({}, kBurst));
    script.push_back(steps::SendRaw(burst));
    script.push_back(steps::AwaitClose());
    ASSERT_NO_FATAL_FAILURE(StartAttached(script));
    ConnectTraffic();
    // The game's burst in one write too, with a frame the filter drops in its middle.
    std::vector<std::uint8_t> frames;
    for (int i = 0; i < kBurst; ++i) {
        const auto f = cw::Frame(4, 2, cw::Text("g" + std::to_string(i)));
        frames.insert(frames.end(), f.begin(), f.end());
        if (i == kBurst / 2) {
            const auto unknown = cw::Frame(9, 1, cw::Text("dropped"));
            frames.insert(frames.end(), unknown.begin(), unknown.end());
        }
    }
    ASSERT_TRUE(traffic_.SendRaw(frames));
    testkit::ClientFrame f;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(ReadTraffic(f)) << i << "\n" << child_.Stderr();
        ASSERT_EQ(f.text(), "s" + std::to_string(i));
    }
    const auto got = ServerReceivedTexts(4);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(got[i], "g" + std::to_string(i));
    // The launcher's log reaches us through a pipe that is read on another thread, so the line
    // may arrive a moment after the frames that followed it.
    EXPECT_TRUE(child_.WaitForStderr("(Relay) dropping unknown game packet (9, 1)", 30000));
    EXPECT_EQ(Count(child_.Stderr(), "(Relay) dropping unknown game packet (9, 1)"), 1);
    child_.Signal(platform::ProcessSignal::Interrupt);
    EXPECT_EQ(child_.Wait(10000), 130) << child_.Stderr();
}

}  // namespace
