// Whole sessions: korvat-testkit-launcher in a child process with a time limit, against the game
// server double and the directory double, starting korvat-test-game as the game.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/file.h"

#include "testkit/child_process.h"
#include "testkit/session_rig.h"
#include "support/temp_folder.h"

namespace {

namespace steps = testkit::steps;
namespace hs = testkit::hs;
using nlohmann::json;

constexpr int kLimitMs = 30000;
// A game told to run until its quit file appears still ends on its own after this, so that none
// is left behind; long enough that a slow machine never meets it within a test.
constexpr int kGameLimitMs = 600000;
// A game that quits with 0 this soon is not taken for a hand-over to another copy; one that
// quits sooner still (a test that is over quickly) is followed by no other copy, so waiting for
// one is kept short.
const std::vector<std::string> kQuickGame = {"game_quick_quit_ms=100", "game_copy_successor_ms=300"};

// The run's exit code, or -1 when it did not end in time. A game still running holds the run's
// output pipes (it inherits them), so it is ended once the run is over and before the output is
// read to its end.
int EndOfRun(korvat_test::ChildProcess& run, const korvat_test::SessionRig& rig) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (!run.HasEnded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig.EndGames();
    return run.Wait(1000);
}

class Session : public ::testing::Test {
protected:
    bool Start(const std::string& server, bool no_launch = false) {
        return run_.Start(rig_.Launcher(), rig_.Arguments(server, no_launch, kQuickGame));
    }
    bool Contains(const std::string& text, const std::string& part) const { return text.find(part) != std::string::npos; }
    // A run of the rig's server whose game plays until it is told to quit; the game's command
    // channel and relay are attached once the launcher holds its join for the game.
    ::testing::AssertionResult StartAndAttach(testkit::LoopbackClient& command, testkit::LoopbackClient& relay) {
        rig_.SetGameRole({{"until_file", quit_.string()}, {"run_ms", kGameLimitMs}, {"exit_code", 0}});
        if (!Start(rig_.ServerText())) return ::testing::AssertionFailure() << "the run did not start";
        if (!run_.WaitForStdout("Waiting for the game to finish loading", kLimitMs))
            return ::testing::AssertionFailure() << "no game start\n" << run_.Stderr();
        if (!rig_.ConnectCommand(command)) return ::testing::AssertionFailure() << "no command channel";
        if (!run_.WaitForStderr("the game attached, finishing the join to " + rig_.ServerText(), kLimitMs))
            return ::testing::AssertionFailure() << "the join was not handed over\n" << run_.Stderr();
        if (!rig_.ConnectRelay(relay)) return ::testing::AssertionFailure() << "no relay";
        return ::testing::AssertionSuccess();
    }
    // Over TLS: the handshake, which ends with the endpoint token, then the launcher's word that
    // its datagram side is set up, then silence, so that positions and pongs come and go by
    // datagram alone; the datagram side echoes positions. The game is attached and has heard
    // its client id from the datagram link, which the link tells once it has said its hellos.
    ::testing::AssertionResult StartWithDatagrams(testkit::LoopbackClient& command, testkit::LoopbackClient& relay) {
        auto script = steps::Handshake(rig_.Plan());
        script.push_back([](testkit::GameConnection& c) {
            testkit::GameFrame frame;
            while (c.ReadFrame(frame))
                if (frame.id() == hs::UdpReady) return true;
            return false;
        });
        script.push_back(steps::Silent());
        rig_.server().AddConnection(script);
        rig_.udp().set_echo(true);
        auto attached = StartAndAttach(command, relay);
        if (!attached) return attached;
        testkit::ClientFrame frame;
        if (!relay.ReadUntil(frame, 2, 7, kLimitMs))
            return ::testing::AssertionFailure() << "no client id\n" << relay.Transcript() << run_.Stderr();
        if (frame.body != testkit::client_wire::U32(42)) return ::testing::AssertionFailure() << "another client id";
        return ::testing::AssertionSuccess();
    }
    // The game sends one packet of its position traffic and must get the server's echo of it.
    ::testing::AssertionResult Echoed(testkit::LoopbackClient& relay, std::uint8_t sub_code, const std::string& body) {
        testkit::ClientFrame frame;
        if (!relay.Send(5, sub_code, testkit::client_wire::Text(body)))
            return ::testing::AssertionFailure() << "the relay did not take 5/" << int(sub_code);
        if (!relay.ReadUntil(frame, 5, sub_code, kLimitMs))
            return ::testing::AssertionFailure() << "no echo of 5/" << int(sub_code) << "\n"
                                                 << relay.Transcript() << run_.Stderr();
        if (frame.text() != body) return ::testing::AssertionFailure() << "another echo: " << frame.text();
        return ::testing::AssertionSuccess();
    }
    // The game closes its channels and quits; the run's exit code.
    int QuitGame(testkit::LoopbackClient& command, testkit::LoopbackClient& relay) {
        relay.Close();
        command.Close();
        std::ofstream(quit_).put('\n');
        return EndOfRun(run_, rig_);
    }

    korvat_test::TempFolder temp_;
    korvat_test::SessionRig rig_{temp_.path()};
    korvat_test::ChildProcess run_;
    std::filesystem::path quit_ = temp_.path() / "quit";
};

TEST_F(Session, the_whole_session_ends_with_0_when_the_game_closes) {
    auto script = steps::Handshake(rig_.Plan());
    script.push_back(steps::Silent());
    rig_.server().AddConnection(script);
    rig_.SetGameRole({{"run_ms", 1000}, {"exit_code", 0}});
    ASSERT_TRUE(Start(rig_.ServerText()));
    EXPECT_EQ(EndOfRun(run_, rig_), 0) << run_.Stderr();
    const std::string states = run_.Stdout(), log = run_.Stderr();
    EXPECT_TRUE(Contains(states, "Starting BeamNG.drive")) << states;
    EXPECT_LT(states.find("Starting BeamNG.drive"), states.find("Waiting for the game to finish loading")) << states;
    EXPECT_TRUE(Contains(log, "holding the server until the game attaches")) << log;
    EXPECT_TRUE(Contains(log, "game closed")) << log;
    EXPECT_EQ(rig_.GameStarts().size(), 1u);
    EXPECT_TRUE(rig_.server().Failures().empty());
}

TEST_F(Session, a_server_that_refuses_ends_the_run_with_1_and_starts_no_game) {
    rig_.server().AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Refuse("Banned from this server")});
    ASSERT_TRUE(Start(rig_.ServerText()));
    EXPECT_EQ(EndOfRun(run_, rig_), 1) << run_.Stderr();
    EXPECT_TRUE(Contains(run_.Stdout(), "{\"state\":\"disconnected\",\"detail\":\"Banned from this server\"}"))
        << run_.Stdout();
    EXPECT_TRUE(rig_.GameStarts().empty());
}

TEST_F(Session, a_stop_at_each_phase_of_the_session_ends_the_run_with_130) {
    struct Row {
        std::string name;
        bool with_server;
        std::vector<testkit::GameStep> script;
        std::string marker;  // on standard error (log) or, with a leading '{', the state output
    };
    auto held = steps::Handshake(rig_.Plan());
    held.push_back(steps::Silent());
    const std::vector<Row> rows = {
        {"the handshake", true, {steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Silent()},
         "handshake: waiting for the server's Welcome"},
        {"the game's run after the hold", true, held, "{Waiting for the game to finish loading"},
        {"the game's run without a server", false, {}, "{Waiting for the game to finish loading"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        korvat_test::ChildProcess run;
        if (!row.script.empty()) rig_.server().AddConnection(row.script);
        rig_.SetGameRole({{"run_ms", 60000}, {"exit_code", 0}});
        ASSERT_TRUE(run.Start(rig_.Launcher(), rig_.Arguments(row.with_server ? rig_.ServerText() : "", false, kQuickGame)));
        const bool reached = row.marker[0] == '{' ? run.WaitForStdout(row.marker.substr(1), kLimitMs)
                                                  : run.WaitForStderr(row.marker, kLimitMs);
        ASSERT_TRUE(reached) << run.Stderr();
        run.Signal(platform::ProcessSignal::Interrupt);
        EXPECT_EQ(EndOfRun(run, rig_), 130) << run.Stderr();
    }
}

// A pin store that is not a regular file (a FIFO nobody writes to, a link to /dev/zero, a folder)
// neither holds a join without a given pin nor fills the run's memory: no pin is remembered,
// the run says so and that the server's certificate is trusted on first use, the join goes on,
// and a stop ends the run.
TEST_F(Session, a_pin_store_that_is_not_a_regular_file_is_trusted_on_first_use_with_a_warning) {
    const std::filesystem::path store = rig_.cache() / "known_servers.json";
    const std::vector<std::pair<std::string, std::function<void()>>> rows = {
        {"a FIFO", [&] { ASSERT_EQ(platform::MakeNamedPipe(store), 0); }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", store); }},
        {"a folder", [&] { std::filesystem::create_directories(store); }},
    };
    // Without --server-fp: the join has only the store to look in.
    std::vector<std::string> args = rig_.Arguments(rig_.ServerText(), false, kQuickGame);
    const auto given = std::find(args.begin(), args.end(), "--server-fp");
    ASSERT_NE(given, args.end());
    args.erase(given, given + 2);
    const std::string warning_start = "Warn   \xE2\x80\xBA The pin store ";
    const std::string warning_end =
        "): no pin is remembered for " + rig_.ServerText() + ", and the server's certificate is trusted on first use";
    for (const auto& [name, make] : rows) {
        SCOPED_TRACE(name);
        std::error_code ec;
        std::filesystem::remove_all(store, ec);
        std::filesystem::create_directories(store.parent_path());
        make();
        auto script = steps::Handshake(rig_.Plan());
        script.push_back(steps::Silent());
        rig_.server().AddConnection(script);
        rig_.SetGameRole({{"run_ms", 60000}, {"exit_code", 0}});
        korvat_test::ChildProcess run;
        ASSERT_TRUE(run.Start(rig_.Launcher(), args));
        EXPECT_TRUE(run.WaitForStdout("Waiting for the game to finish loading", kLimitMs)) << run.Stderr();
        run.Signal(platform::ProcessSignal::Terminate);
        EXPECT_EQ(EndOfRun(run, rig_), 130) << run.Stderr();
        bool warned = false;
        std::istringstream lines(run.Stderr());
        for (std::string line; std::getline(lines, line);) {
            warned = warned || (line.find(warning_start) != std::string::npos && line.size() >= warning_end.size() &&
                                line.compare(line.size() - warning_end.size(), warning_end.size(), warning_end) == 0);
        }
        EXPECT_TRUE(warned) << run.Stderr();
    }
}

TEST_F(Session, a_link_that_breaks_resumes_and_the_session_goes_on) {
    // A Welcome that offers resume: client id, the 32-byte resume token, a 30 s window, and the
    // datagram side's flags.
    const auto plan = rig_.Plan();
    std::vector<std::uint8_t> welcome = testkit::game_wire::U32(42);
    for (int i = 0; i < 32; ++i) welcome.push_back(static_cast<std::uint8_t>(i + 1));
    welcome.insert(welcome.end(), {30, 0});
    const auto flags = testkit::game_wire::U32(plan.server_flags);
    welcome.insert(welcome.end(), flags.begin(), flags.end());
    auto first = steps::UpToAuthorization(plan);
    first.push_back(steps::Send(hs::Welcome, welcome));
    first.push_back(steps::Send(hs::CheckRequest, testkit::game_wire::CheckRequestBody(1)));
    first.push_back(steps::Expect(hs::IntegrityReport));
    first.push_back(steps::Expect(hs::ModListRequest));
    first.push_back(steps::Send(hs::ModList, testkit::game_wire::ModListBody(0, "[]")));
    first.push_back(steps::Expect(hs::ModsSynced));
    first.push_back(steps::Send(hs::EndpointToken, testkit::game_wire::Bytes(plan.endpoint_token)));
    auto traffic = korvat_test::SessionRig::TrafficSteps(3);
    traffic.pop_back();  // not silent: the link breaks after the traffic
    first.insert(first.end(), traffic.begin(), traffic.end());
    first.push_back(steps::Reset());
    rig_.server().AddConnection(first);
    // The resumed session gets a key of its own for its datagrams.
    const std::string new_token(64, 'n');
    std::vector<testkit::GameStep> second = {steps::Expect(hs::Hello), steps::Expect(testkit::game_wire::Id(1, 15)),
                                             steps::Send(hs::Welcome, welcome),
                                             [&](testkit::GameConnection& c) {
                                                 rig_.udp().set_token(new_token);
                                                 return c.WriteFrame(hs::EndpointToken, testkit::game_wire::Bytes(new_token));
                                             }};
    for (auto& step : korvat_test::SessionRig::TrafficSteps(3)) second.push_back(std::move(step));
    rig_.server().AddConnection(second);

    testkit::LoopbackClient command, relay;
    ASSERT_TRUE(StartAndAttach(command, relay));
    ASSERT_TRUE(korvat_test::SessionRig::PlayTraffic(relay, 3)) << relay.Transcript() << run_.Stderr();
    ASSERT_TRUE(run_.WaitForStderr("session resumed after", kLimitMs)) << run_.Stderr();
    EXPECT_TRUE(korvat_test::SessionRig::PlayTraffic(relay, 3)) << relay.Transcript() << run_.Stderr();
    // The datagram side moves to a new local port and its positions carry the new key, which
    // the server checks before it echoes them.
    ASSERT_TRUE(run_.WaitForStderr("(UDP) moved from local port", kLimitMs)) << run_.Stderr();
    EXPECT_FALSE(Contains(run_.Stderr(), "no new UDP key after the resume"));
    rig_.udp().set_echo(true);
    EXPECT_TRUE(Echoed(relay, 1, "car 0 after the resume"));
    EXPECT_GE(rig_.udp().SourcePorts().size(), 2u);
    EXPECT_EQ(QuitGame(command, relay), 0) << run_.Stderr();
    EXPECT_EQ(rig_.server().Accepted(), 2u);
    EXPECT_TRUE(rig_.server().Failures().empty());
}

TEST_F(Session, a_run_without_a_server_joins_the_one_the_game_asks_for_and_ends_with_0_when_the_game_closes) {
    auto script = steps::Handshake(rig_.Plan());
    for (auto& step : korvat_test::SessionRig::TrafficSteps(3)) script.push_back(std::move(step));
    rig_.server().AddConnection(script);
    const auto quit = temp_.path() / "quit";
    rig_.SetGameRole({{"until_file", quit.string()}, {"run_ms", kGameLimitMs}, {"exit_code", 0}});
    ASSERT_TRUE(Start(""));
    ASSERT_TRUE(run_.WaitForStdout("Waiting for the game to finish loading", kLimitMs)) << run_.Stderr();
    testkit::LoopbackClient command, relay;
    ASSERT_TRUE(rig_.ConnectCommand(command));
    auto join = testkit::client_wire::U16(rig_.server().port());
    const std::string host = "127.0.0.1";
    join.insert(join.end(), host.begin(), host.end());
    ASSERT_TRUE(command.Send(7, 4, join));
    // The game's own join installs the mods in step with the game and holds nothing.
    ASSERT_TRUE(run_.WaitForStderr("handshake complete", kLimitMs)) << run_.Stderr();
    ASSERT_TRUE(rig_.ConnectRelay(relay));
    EXPECT_TRUE(korvat_test::SessionRig::PlayTraffic(relay, 3)) << relay.Transcript() << run_.Stderr();
    relay.Close();
    command.Close();
    std::ofstream(quit).put('\n');
    EXPECT_EQ(EndOfRun(run_, rig_), 0) << run_.Stderr();
    EXPECT_TRUE(Contains(run_.Stdout(), "{\"state\":\"done\",\"detail\":\"\"}")) << run_.Stdout();
    EXPECT_EQ(rig_.server().Accepted(), 1u);
}

TEST_F(Session, the_game_takes_over_the_held_join_and_its_traffic_crosses_the_relay_both_ways_over_tls) {
    auto script = steps::Handshake(rig_.Plan());
    for (auto& step : korvat_test::SessionRig::TrafficSteps(10)) script.push_back(std::move(step));
    rig_.server().AddConnection(script);
    testkit::LoopbackClient command, relay;
    ASSERT_TRUE(StartAndAttach(command, relay));
    EXPECT_TRUE(korvat_test::SessionRig::PlayTraffic(relay, 10)) << relay.Transcript() << run_.Stderr();
    std::vector<std::string> from_game;
    for (const auto& frame : rig_.server().Received())
        if (frame.category == 4) from_game.emplace_back(frame.body.begin(), frame.body.end());
    EXPECT_EQ(from_game.size(), 10u);
    if (!from_game.empty()) {
        EXPECT_EQ(from_game.back(), "game tick 9");
    }
    EXPECT_EQ(QuitGame(command, relay), 0) << run_.Stderr();
    EXPECT_EQ(rig_.server().Accepted(), 1u) << "the game took the launcher's own join";
}

TEST_F(Session, game_traffic_crosses_the_udp_link_both_ways) {
    testkit::LoopbackClient command, relay;
    ASSERT_TRUE(StartWithDatagrams(command, relay));

    // The three datagram kinds of the game's traffic; the long one goes compressed.
    struct Row {
        std::uint8_t sub_code;
        std::string body;
    };
    std::string long_body;
    for (int i = 0; i < 100; ++i) long_body += "position " + std::to_string(i) + ";";
    const std::vector<Row> rows = {{1, "car 0 at 10,20"}, {9, "car 0 input"}, {10, "car 0 electrics"}, {1, long_body}};
    for (const auto& row : rows) ASSERT_TRUE(Echoed(relay, row.sub_code, row.body));

    std::vector<testkit::UdpDatagram> positions;
    bool hello_verified = false;
    for (const auto& d : rig_.udp().Received()) {
        if (d.category == 5) positions.push_back(d);
        if (d.category == 1 && d.sub_code == 6 && d.mac_ok) hello_verified = true;
    }
    EXPECT_TRUE(hello_verified) << "the endpoint token of the handshake reached the datagram link";
    ASSERT_EQ(positions.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(positions[i].sub_code, rows[i].sub_code);
        EXPECT_EQ(std::string(positions[i].body.begin(), positions[i].body.end()), rows[i].body);
        EXPECT_EQ(positions[i].client_id, 42u);
        EXPECT_TRUE(positions[i].mac_ok);
        EXPECT_EQ(positions[i].counter, i + 1);
    }
    EXPECT_EQ(positions.back().flags, 1) << "a body over 400 bytes is sent compressed";
    std::size_t echoed = 0;
    for (const auto& datagram : rig_.udp().Sent())
        if (!datagram.empty() && datagram[0] == 5) ++echoed;
    EXPECT_EQ(echoed, rows.size());
    for (const auto& f : rig_.server().Received()) EXPECT_NE(f.category, 5) << "a position went over TLS";
    // The acknowledgements of the hellos said before the upkeep started do not count; its own
    // first hello's does.
    EXPECT_TRUE(run_.WaitForStderr("(UDP) endpoint bound", kLimitMs)) << run_.Stderr();

    EXPECT_EQ(QuitGame(command, relay), 0) << run_.Stderr();
    EXPECT_TRUE(rig_.server().Failures().empty());
}

TEST_F(Session, pongs_over_the_udp_link_give_the_game_the_servers_clock) {
    testkit::LoopbackClient command, relay;
    ASSERT_TRUE(StartWithDatagrams(command, relay));
    // The double stamps its pongs with this machine's monotonic clock, which the launcher reads
    // too: the estimate of the server's clock must come out near the launcher's own, far within
    // the second allowed here (a wrong field or unit would be off by years or by the clock).
    constexpr std::int64_t kNear = 1000000;
    const std::uint64_t stamp = 0x0102030405060708ull;
    testkit::ClientFrame reply;
    bool valid = false;
    for (int turn = 0; turn < kLimitMs / 100 && !valid; ++turn) {
        ASSERT_TRUE(command.Send(7, 19, testkit::client_wire::U64(stamp)));
        ASSERT_TRUE(command.ReadUntil(reply, 7, 20, kLimitMs)) << command.Transcript();
        ASSERT_EQ(reply.body.size(), 25u);
        valid = reply.body[24] == 1;
        if (!valid) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(valid) << run_.Stderr();
    EXPECT_EQ(testkit::client_wire::LoadU64(reply.body.data()), stamp);
    const auto offset = static_cast<std::int64_t>(testkit::client_wire::LoadU64(reply.body.data() + 16));
    EXPECT_LT(std::llabs(offset), kNear) << offset;

    // From the clock request on, what the server sends reaches the game after its arrival
    // stamp: the launcher's arrival time and the same instant on the server's clock.
    ASSERT_TRUE(relay.Send(5, 1, testkit::client_wire::Text("car 0 on the clock")));
    testkit::ClientFrame frame;
    ASSERT_TRUE(relay.ReadUntil(frame, 5, 1, kLimitMs)) << relay.Transcript();
    const auto& frames = relay.received();
    ASSERT_GE(frames.size(), 2u);
    const auto& stamp_frame = frames[frames.size() - 2];
    ASSERT_EQ(stamp_frame.category, 7);
    ASSERT_EQ(stamp_frame.sub_code, 21);
    ASSERT_EQ(stamp_frame.body.size(), 16u);
    const auto arrival = static_cast<std::int64_t>(testkit::client_wire::LoadU64(stamp_frame.body.data()));
    const auto on_server = static_cast<std::int64_t>(testkit::client_wire::LoadU64(stamp_frame.body.data() + 8));
    EXPECT_LT(std::llabs(on_server - arrival), kNear) << arrival << " " << on_server;
    EXPECT_EQ(QuitGame(command, relay), 0) << run_.Stderr();
}

}  // namespace
