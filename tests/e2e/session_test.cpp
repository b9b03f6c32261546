// Whole sessions: korvat-testkit-launcher in a child process with a time limit, against the game
// server double and the directory double, starting korvat-test-game as the game.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/session_rig.h"
#include "support/temp_folder.h"

namespace {

namespace steps = testkit::steps;
namespace hs = testkit::hs;
using nlohmann::json;

constexpr int kLimitMs = 30000;
// A game that quits with 0 this soon is not taken for a hand-over to another copy.
const std::vector<std::string> kQuickGame = {"game_quick_quit_ms=100"};

class Session : public ::testing::Test {
protected:
    bool Start(const std::string& server, bool no_launch = false) {
        return run_.Start(rig_.Launcher(), rig_.Arguments(server, no_launch, kQuickGame));
    }
    bool Contains(const std::string& text, const std::string& part) const { return text.find(part) != std::string::npos; }

    korvat_test::TempFolder temp_;
    korvat_test::SessionRig rig_{temp_.path()};
    korvat_test::ChildProcess run_;
};

TEST_F(Session, the_whole_session_ends_with_0_when_the_game_closes) {
    auto script = steps::Handshake(rig_.Plan());
    script.push_back(steps::Silent());
    rig_.server().AddConnection(script);
    rig_.SetGameRole({{"run_ms", 1000}, {"exit_code", 0}});
    ASSERT_TRUE(Start(rig_.ServerText()));
    EXPECT_EQ(run_.Wait(kLimitMs), 0) << run_.Stderr();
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
    EXPECT_EQ(run_.Wait(kLimitMs), 1) << run_.Stderr();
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
        run.Signal(SIGINT);
        EXPECT_EQ(run.Wait(kLimitMs), 130) << run.Stderr();
        rig_.EndGames();
    }
}

TEST_F(Session, a_link_that_breaks_resumes_and_the_session_goes_on) {
    GTEST_SKIP() << "needs the link resume, which has not landed yet";
}

TEST_F(Session, a_run_without_a_server_joins_the_one_the_game_asks_for) {
    GTEST_SKIP() << "needs the command channel and the game's loopback client, which have not landed yet";
}

TEST_F(Session, game_traffic_crosses_the_relay_both_ways_over_tls_and_udp) {
    GTEST_SKIP() << "needs the relay and the UDP link, which have not landed yet";
}

}  // namespace
