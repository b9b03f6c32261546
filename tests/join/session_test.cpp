// The per-join record and its operations: a join after a join, Terminate from any thread, the
// game's take-over, and the exit code that a start-up join's end gives the run.
#include <thread>

#include "directory/join_ticket.h"
#include "session/check_at_join.h"
#include "session/joins.h"
#include "session/session_checks.h"
#include "join_fixture.h"
#include "platform/sockets.h"
#include "base/end.h"
#include "base/run_part.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/ui_state.h"
#include "base/options.h"

using namespace join_test;
namespace hs = testkit::hs;
namespace steps = testkit::steps;

namespace {

// The -1 is none of the codes a run can end with in the table below (0, 1 and 2), so a finish that
// throws nothing shows up as a mismatch.
struct Finished {
    int code = -1;
    std::string message;
};

// FinishWithEndReason() reports its result by throwing, so the code and message are taken from the
// exception. The end state is reset afterwards whether or not it threw, which lets the table test
// call this once per row without one row's end reaching the next.
Finished FinishNow() {
    Finished f;
    try {
        Session::FinishWithEndReason();
    } catch (const SessionFinishedException& e) {
        f.code = e.code();
        f.message = e.what();
    }
    Core::ResetEndState();
    return f;
}

}  // namespace

TEST_F(JoinTest, a_second_join_ends_the_first_once_waits_for_it_and_starts_from_the_defaults) {
    server_->AddConnection(steps::Handshake(Plan(0)));
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load());
    // Values that differ from the defaults (-1 and Ended), so the checks below can tell a fresh
    // record from one carried over.
    Session::CurrentState().ping_ms = 35;
    Session::CurrentState().end_kind = Session::EndKind::Left;

    Directory::PendingJoinTicket().Set("given-ticket", false);
    server_->AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Silent()});
    Session::Join("127.0.0.1", server_->port(), true);
    // No waiting is needed from here on: Join() itself has to end the first session and see it
    // finish before it returns.
    EXPECT_EQ(LinesWith("session ending (Terminate set)").size(), 1u);
    EXPECT_TRUE(Logged("Waiting for the previous session to finish"));
    EXPECT_TRUE(Logged("Previous session finished"));
    // Taken only after the second join, so it reads that join's record. The second server goes
    // silent after Identity, so the new session cannot have reached holding or received a client
    // id.
    const auto& state = Session::CurrentState();
    EXPECT_EQ(state.end_kind.load(), Session::EndKind::Ended);
    EXPECT_EQ(state.client_id.load(), Session::kNoClientId);
    EXPECT_EQ(state.ping_ms.load(), -1);
    EXPECT_FALSE(state.holding.load());
    EXPECT_TRUE(state.launcher_join.load());
    EXPECT_TRUE(Logged("join started: 127.0.0.1:" + std::to_string(server_->port()) +
                       " (resolved to 127.0.0.1), protocol 25, ticket from the interface, pinned fingerprint no"));
}

TEST_F(JoinTest, terminate_logs_the_ending_line_once_and_only_for_a_running_session) {
    // With no session running, the flag is still set but nothing is logged.
    Session::Terminate();
    EXPECT_TRUE(Session::CurrentState().terminate.load());
    EXPECT_FALSE(Logged("session ending"));
    EXPECT_FALSE(Session::IsEndingLogged());

    server_->AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Silent()});
    Session::Join("127.0.0.1", server_->port(), true);
    // The session must really be under way before the threads start; otherwise their calls could
    // be the silent kind tested above.
    ASSERT_TRUE(WaitFor([&] { return ReceivedCount(hs::Identity) == 1; }));
    std::vector<std::thread> threads;
    // Eight calls race and a ninth follows, yet the line may appear once: whichever call comes
    // first logs it.
    for (int i = 0; i < 8; ++i) threads.emplace_back(Session::Terminate);
    for (auto& t : threads) t.join();
    Session::Terminate();
    EXPECT_EQ(LinesWith("session ending (Terminate set)").size(), 1u);
    EXPECT_TRUE(Session::IsEndingLogged());
    // Terminate() only starts the ending, so the test waits for the session to finish before the
    // fixture is torn down.
    Session::WaitPrevious();
}

// Terminate() normally runs the verifier's Stop(), which may join the re-check thread. Called on
// that very thread, it would wait for itself, so a thread marked with MarkJoinedThread() sets the
// flag and skips the stops.
TEST_F(JoinTest, terminate_on_a_thread_it_would_join_ends_the_session_without_joining_itself) {
    struct CountedStops : Join::JoinCheckOnly {
        int stops = 0;
        void Stop() override { ++stops; }
    } verifier;
    Session::LinkRunner runner;
    const Core::OwnedPart<Session::Joins> joins(runner, verifier);
    const int& stops = verifier.stops;
    std::thread recheck([] {
        Session::MarkJoinedThread();
        Session::Terminate();
    });
    recheck.join();
    EXPECT_TRUE(Session::CurrentState().terminate.load());
    EXPECT_EQ(stops, 0);
    // The flag is already set by the first call, but the stops must still run: a Terminate() that
    // returned early on the flag would leave them undone for good.
    Session::Terminate();  // from a thread of its own: the stops run
    EXPECT_EQ(stops, 1);
}

TEST_F(JoinTest, the_game_takes_over_only_the_launchers_join_to_the_same_host_and_port) {
    server_->AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Silent()});
    Session::Join("localhost", server_->port(), true);
    // The host is compared as written, so a different case is another host. Neither failed attempt
    // may use up the join, which is why it can still be taken below.
    EXPECT_FALSE(Session::AttachGame("LOCALHOST", server_->port()));
    EXPECT_FALSE(Session::AttachGame("localhost", static_cast<std::uint16_t>(server_->port() + 1)));
    // True although this server never finishes the handshake: it is about a launcher's join not
    // yet taken, not the state's holding flag, which the second-join test finds false at this same
    // step.
    EXPECT_TRUE(Session::IsHoldingForGame());
    EXPECT_TRUE(Session::AttachGame("localhost", server_->port()));
    EXPECT_FALSE(Session::AttachGame("localhost", server_->port()));  // taken already
    EXPECT_TRUE(Logged("the game attached to the join started before it"));
}

TEST_F(JoinTest, the_end_of_a_start_up_join_gives_the_exit_code_by_the_table) {
    struct Row {
        std::string name;
        Session::EndKind kind;
        bool ending_logged;
        std::uint8_t ui_code;
        std::string ui_detail, reason;
        int code;
        std::string message;
    };
    // The rows show what outranks what. For a refusal the reason wins over the detail ("banned"
    // over "shown"), then the detail, then a fixed text. For Ended, a logged ending gives 0 even
    // with a Disconnected state; without it, Disconnected or ConnectFailed gives 2 and a state
    // such as Loading gives 0.
    const std::vector<Row> rows = {
        {"refused with a reason", Session::EndKind::Refused, false, UiState::Disconnected, "shown", "banned", 1, "banned"},
        {"refused, only a detail", Session::EndKind::Refused, false, UiState::Disconnected, "shown", "", 1, "shown"},
        {"refused with nothing", Session::EndKind::Refused, false, UiState::Disconnected, "", "", 1,
         "the server ended the session"},
        {"left", Session::EndKind::Left, false, UiState::Idle, "", "", 0, "left the server"},
        {"ended by the launcher", Session::EndKind::Ended, true, UiState::Disconnected, "x", "", 0,
         "the game ended the session"},
        {"lost with a detail", Session::EndKind::Ended, false, UiState::Disconnected, "Socket Closed Code 3", "", 2,
         "Socket Closed Code 3"},
        {"never connected", Session::EndKind::Ended, false, UiState::ConnectFailed, "", "", 2,
         "the connection to the server was lost"},
        {"ended otherwise", Session::EndKind::Ended, false, UiState::Loading, "", "", 0, "the session ended"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& state = Session::CurrentState();
        // No connection runs here; all five inputs are set by hand for every row, so nothing is
        // left over from the row before.
        state.end_kind = row.kind;
        state.ending_logged = row.ending_logged;
        Session::SetReason(row.reason);
        UiState::Set(row.ui_code, row.ui_detail);
        const Finished f = FinishNow();
        EXPECT_EQ(f.code, row.code);
        EXPECT_EQ(f.message, row.message);
    }
    EXPECT_TRUE(Logged("the server refused the session: the server ended the session"));
}

TEST_F(JoinTest, a_check_at_join_for_a_session_that_is_ending_sends_no_verdict) {
    Session::CurrentState().terminate = true;
    Packet request;
    // Category 1 with sub-code 9 is a check request, and the single body byte is its level.
    request.category = 1;
    request.sub_code = 9;
    request.body = {3};
    EXPECT_FALSE(Join::CheckAtJoin(request));
    EXPECT_FALSE(Logged("game files verified"));
    EXPECT_FALSE(Logged("game files DIFFER"));
}

TEST_F(JoinTest, join_progress_lines_count_from_the_start_of_the_current_join) {
    // An earlier join, long enough ago that counting from it would show; the count may be no
    // more than the time measured around the current join's start and its line, however slowly
    // a loaded machine runs them.
    Session::MarkJoinStarted();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before the join is marked, while elapsed is read after the line is logged, so the
    // logged count lies inside this span. Counting from the earlier join would give at least 300.
    const auto before = std::chrono::steady_clock::now();
    Session::MarkJoinStarted();
    Session::LogJoin("first");
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    const auto lines = LinesWith("| first");
    ASSERT_EQ(lines.size(), 1u);
    const auto at = lines[0].find("join +");
    const auto end = lines[0].find(" ms | first");
    // "join +" is six characters, so the digits start at at + 6, and the bound on end demands at
    // least one of them. In "join +12 ms | first" at is 0 and end is 8, which leaves the two
    // characters "12".
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos && end > at + 6) << lines[0];
    EXPECT_LE(std::stoll(lines[0].substr(at + 6, end - at - 6)), elapsed) << lines[0];
}

// The options refuse such a server already; one that reaches the start-up join by another way
// still ends the run with 1 instead of leaving it to wait for a game with nothing to join.
TEST_F(JoinTest, a_start_up_server_that_is_not_host_and_port_ends_the_run_with_1) {
    // In order: an empty port, port 0, one more than the largest port 65535, no host, and no port
    // at all.
    for (const char* server : {"host:", "host:0", "host:65536", ":30814", "host"}) {
        SCOPED_TRACE(server);
        Core::ResetEndState();
        Core::CurrentOptions().server = server;
        int code = -1;
        try {
            Session::JoinFromOptions();
        } catch (const SessionFinishedException& e) {
            code = e.code();
        }
        EXPECT_EQ(code, 1);
        // The code must be recorded in the core as well as thrown; the reset at the top of the
        // loop makes sure it comes from this row.
        EXPECT_EQ(Core::ExitCode(), 1);
    }
    Core::CurrentOptions().server.clear();
    Core::ResetEndState();
}
