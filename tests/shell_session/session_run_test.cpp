// Sessions of the core in korvat-testkit-shell's own process, against the game server double,
// the directory double and the test game: the events of a run, a stop, and a start that ends the
// session before it.
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

using shell_session_test::ShellSession;
using shell_session_test::kLimitMs;
using nlohmann::json;

TEST_F(ShellSession, a_session_reports_its_states_the_game_attaches_and_a_stop_ends_it_with_130) {
    HoldingServer();
    korvat_test::ShellRunner shell(ShellArguments());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "session_start", StartArgs("s-1"));
    ASSERT_EQ(shell.Answer(1), (json{{"id", 1}, {"ok", true}, {"result", "in-process"}})) << shell.Stderr();
    shell.Send(2, "session_running");
    EXPECT_EQ(shell.Answer(2)["result"], true);
    ASSERT_FALSE(WaitForEvent(shell, Status("s-1", "Waiting for the game to finish loading")).is_null())
        << shell.Stdout() << shell.Stderr();
    testkit::LoopbackClient command;
    ASSERT_TRUE(rig_->ConnectCommand(command)) << shell.Stdout();
    // The mod names come once the game has taken the held join: only then is the stop sent.
    testkit::ClientFrame names;
    ASSERT_TRUE(command.ReadUntil(names, 7, 13, kLimitMs)) << command.Transcript();

    shell.Send(3, "session_stop");
    const json stopped = shell.Answer(3, kLimitMs);
    EXPECT_EQ(stopped, (json{{"id", 3}, {"ok", true}, {"result", nullptr}})) << shell.Stdout();
    const json exit = WaitForEvent(shell, Exit("s-1"));
    ASSERT_FALSE(exit.is_null()) << shell.Stdout();
    EXPECT_EQ(exit["payload"]["code"], 130);
    EXPECT_TRUE(LogHas(exit, "holding the server until the game attaches")) << exit.dump();
    EXPECT_TRUE(LogHas(exit, "the game attached")) << exit.dump();
    // The payloads keep their members in the order the page reads them.
    const std::string out = shell.Stdout();
    EXPECT_NE(out.find(R"("payload":{"sessionId":"s-1","code":130,"log":[)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("payload":{"sessionId":"s-1","state":)"), std::string::npos) << out;
    // The exit is out before the stop answers.
    const auto lines = shell.Lines();
    EXPECT_LT(IndexOf(lines, exit), IndexOf(lines, stopped));
    shell.Send(4, "session_running");
    EXPECT_EQ(shell.Answer(4)["result"], false);
    // A game copy still running holds the runner's output open.
    rig_->EndGames();
    EXPECT_EQ(shell.Finish(), 0);
}

TEST_F(ShellSession, a_start_while_a_session_runs_ends_that_session_first) {
    HoldingServer();
    HoldingServer();
    korvat_test::ShellRunner shell(ShellArguments());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "session_start", StartArgs("s-1"));
    ASSERT_EQ(shell.Answer(1)["result"], "in-process") << shell.Stdout();
    ASSERT_FALSE(WaitForEvent(shell, Status("s-1", "Waiting for the game to finish loading")).is_null())
        << shell.Stdout();
    rig_->EndGames();
    shell.Send(2, "session_start", StartArgs("s-2"));
    const json second = shell.Answer(2, kLimitMs);
    ASSERT_EQ(second["result"], "in-process") << shell.Stdout();
    const json first_exit = WaitForEvent(shell, Exit("s-1"));
    ASSERT_FALSE(first_exit.is_null());
    EXPECT_EQ(first_exit["payload"]["code"], 130);
    const auto lines = shell.Lines();
    EXPECT_LT(IndexOf(lines, first_exit), IndexOf(lines, second));
    ASSERT_FALSE(WaitForEvent(shell, Status("s-2", "Waiting for the game to finish loading")).is_null())
        << shell.Stdout();
    shell.Send(3, "session_stop");
    EXPECT_TRUE(shell.Answer(3, kLimitMs)["ok"].get<bool>());
    const json second_exit = WaitForEvent(shell, Exit("s-2"));
    ASSERT_FALSE(second_exit.is_null());
    EXPECT_EQ(second_exit["payload"]["code"], 130);
    // The second session's tail holds its own run alone: one start-up of the core.
    int starts = 0;
    for (const auto& line : second_exit["payload"]["log"])
        if (line.get<std::string>().find("holding the server until the game attaches") != std::string::npos) ++starts;
    EXPECT_EQ(starts, 1);
    rig_->EndGames();
    EXPECT_EQ(shell.Finish(), 0);
}

// Quitting while a session runs ends the session through the core's stop first: its exit (130,
// stopped by the user) is out before the application is asked to end.
TEST_F(ShellSession, quit_while_a_session_runs_stops_the_session_before_the_exit) {
    HoldingServer();
    korvat_test::ShellRunner shell(ShellArguments());
    ASSERT_TRUE(shell.started());
    shell.Send(1, "session_start", StartArgs("s-1"));
    ASSERT_EQ(shell.Answer(1)["result"], "in-process") << shell.Stdout();
    ASSERT_FALSE(WaitForEvent(shell, Status("s-1", "Waiting for the game to finish loading")).is_null())
        << shell.Stdout();
    shell.Send(2, "quit");
    ASSERT_EQ(shell.Answer(2, kLimitMs), (json{{"id", 2}, {"ok", true}, {"result", nullptr}})) << shell.Stdout();
    const auto lines = shell.Lines();
    const std::size_t exit_line = IndexOf(lines, json{{"exit", 0}});
    ASSERT_LT(exit_line, lines.size()) << shell.Stdout();
    std::size_t session_exit = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].is_object() && lines[i].contains("event") && Exit("s-1")(lines[i])) session_exit = i;
    ASSERT_LT(session_exit, exit_line) << shell.Stdout();
    EXPECT_EQ(lines[session_exit]["payload"]["code"], 130);
    rig_->EndGames();
    EXPECT_EQ(shell.Finish(), 0);
}

// A start that has passed its checks and waits for the session before it to end when quit comes:
// the application's end refuses it at its commit, so no session runs on into the process's exit,
// and a start after the quit is refused at once.
TEST_F(ShellSession, a_start_still_waiting_for_the_session_before_it_when_quit_comes_never_runs) {
    HoldingServer();
    HoldingServer();
    auto arguments = ShellArguments();
    // Long steps of the start's wait: the quit comes while the second start still waits.
    arguments.insert(arguments.end(), {"--session-timing", "wait_step_ms=2000"});
    korvat_test::ShellRunner shell(arguments);
    ASSERT_TRUE(shell.started());
    shell.Send(1, "session_start", StartArgs("s-1"));
    ASSERT_EQ(shell.Answer(1)["result"], "in-process") << shell.Stdout();
    ASSERT_FALSE(WaitForEvent(shell, Status("s-1", "Waiting for the game to finish loading")).is_null())
        << shell.Stdout();
    shell.Send(2, "session_start", StartArgs("s-2"));
    shell.Send(3, "quit");
    ASSERT_EQ(shell.Answer(3, kLimitMs), (json{{"id", 3}, {"ok", true}, {"result", nullptr}})) << shell.Stdout();
    const json second = shell.Answer(2, kLimitMs);
    EXPECT_EQ(second, (json{{"id", 2}, {"ok", false}, {"error", "the launcher is closing; no game session starts now"}}))
        << shell.Stdout();
    shell.Send(4, "session_start", StartArgs("s-3"));
    EXPECT_EQ(shell.Answer(4, kLimitMs)["error"], "the launcher is closing; no game session starts now");
    rig_->EndGames();
    EXPECT_EQ(shell.Finish(), 0);
    for (const auto& e : shell.Events()) EXPECT_NE(e["payload"]["sessionId"], "s-2") << e.dump();
    EXPECT_EQ(rig_->GameStarts().size(), 1u) << "only the first session started a game";
}

TEST_F(ShellSession, a_request_the_shell_cannot_use_starts_nothing) {
    korvat_test::ShellRunner shell(ShellArguments());
    ASSERT_TRUE(shell.started());
    struct Row {
        json args;
        json error;  // a text, or true for the framework's argument error
    };
    const std::vector<Row> rows = {
        {{{"server", "  "}, {"sessionId", "s"}}, "\"  \" is not a host:port address"},
        {{{"server", "localhost"}, {"sessionId", "s"}}, "\"localhost\" is not a host:port address"},
        {{{"sessionId", "s"}}, true},
        {{{"server", "h:1"}}, true},
        {{{"server", "h:1"}, {"sessionId", "s"}, {"accountTicket", "yes"}}, true},
        {{{"server", "h:1"}, {"sessionId", "s"}, {"gameDir", std::string("/g\0x", 4)}}, "a path must not hold control characters"},
    };
    int id = 0;
    for (const auto& row : rows) {
        shell.Send(++id, "session_start", row.args);
        const json answer = shell.Answer(id);
        SCOPED_TRACE(row.args.dump());
        ASSERT_TRUE(answer.is_object()) << shell.Stdout();
        EXPECT_EQ(answer["ok"], false);
        if (row.error.is_string()) {
            EXPECT_EQ(answer["error"], row.error);
        }
    }
    shell.Send(++id, "session_running");
    EXPECT_EQ(shell.Answer(id)["result"], false);
    EXPECT_EQ(shell.Finish(), 0);
    for (const auto& e : shell.Events()) EXPECT_NE(e["event"], "session-exit") << e.dump();
}

}  // namespace
