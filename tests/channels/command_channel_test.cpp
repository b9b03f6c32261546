// The command channel against the game's loopback client: the token check, the requests and
// their replies, the run's server for the first connection, the launcher's messages to the game
// and the end of a connection.
#include <atomic>
#include <chrono>
#include <thread>

#include "channel_fixture.h"
#include "testkit/child_process.h"
#include "game/command_channel.h"
#include "base/end.h"
#include "base/options.h"
#include "base/ports.h"
#include "base/timings.h"
#include "platform/sockets.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/ui_state.h"

using namespace channels_test;
namespace cw = testkit::client_wire;

namespace {

// Takes ints so that a table can mix numbers and characters; each value is cut to its low byte.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST_F(ChannelTest, command_token_check_right_wrong_short_and_late) {
    struct Row {
        const char* name;
        std::function<void(testkit::LoopbackClient&)> send;
        const char* debug;  // the Debug line that comes before the Warn line, or ""
        bool accepted;
    };
    // Reversing keeps the length at 64, so the row tests the content and not the size. Should the
    // token read the same both ways, the row sends 64 times 'f' instead.
    const std::string wrong = std::string(token().rbegin(), token().rend());
    // The silent client is closed by the fixture's deadline of 1000 ms, well within the 5000 ms
    // allowed below. For the 1 MiB frame only the length is sent, so the refusal has to come from
    // the length alone.
    const std::vector<Row> rows = {
        {"a wrong token", [&](auto& c) { c.SendToken(wrong == token() ? std::string(64, 'f') : wrong); }, "", false},
        {"63 characters", [&](auto& c) { c.SendToken(token().substr(0, 63)); }, "", false},
        {"the token as sub-code 16", [&](auto& c) { c.Send(7, 16, cw::Text(token())); }, "", false},
        {"nothing at all", [](auto&) {}, "(Command) failed to read the auth frame: no complete frame length", false},
        {"a first frame announced as 1 MiB",
         [](auto& c) { c.SendRaw(cw::U32(1048576)); },
         "(Command) failed to read the auth frame: a first frame of 1048576 bytes is longer than a token frame", false},
        {"the token", [&](auto& c) { c.SendToken(token()); }, "", true},
    };
    // The row with the right token has to stay last: the refused rows check that "auth OK" has not
    // been logged, and the log grows through the whole test.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The log keeps the lines of earlier rows, so the checks compare counts with those taken
        // here. Merely finding the text would pass on an old line.
        const std::size_t warned = CountLogged("(Command) rejected a connection with a missing/invalid auth token");
        const std::size_t read_failed = CountLogged("(Command) failed to read the auth frame: ");
        auto client = Command(false);
        r.send(*client);
        if (r.accepted) {
            // The echo comes back only on a connection whose token was accepted, and by then the
            // line checked next is already logged.
            Sync(*client);
            EXPECT_TRUE(Logged("(Command) loopback auth OK"));
            continue;
        }
        EXPECT_TRUE(client->WaitClosed(5000));
        // Looks at the first character: an empty text means the frame could be read but held no
        // valid token.
        if (*r.debug) {
            EXPECT_TRUE(WaitLogged(r.debug));
            EXPECT_EQ(CountLogged("(Command) failed to read the auth frame: "), read_failed + 1);
        } else {
            EXPECT_TRUE(WaitUntil([&] {
                return CountLogged("(Command) rejected a connection with a missing/invalid auth token") == warned + 1;
            }));
        }
        EXPECT_FALSE(Logged("(Command) loopback auth OK"));
    }
}

TEST_F(ChannelTest, a_connection_that_fails_the_token_check_leaves_the_state_as_it_was) {
    UiState::Set(UiState::Loading, "Waiting for the game to finish loading");
    auto intruder = Command(false);
    // The right length with the wrong content, so the refusal comes from the comparison.
    intruder->SendToken(std::string(64, '0'));
    EXPECT_TRUE(intruder->WaitClosed(5000));
    std::string detail;
    EXPECT_EQ(UiState::Get(detail), UiState::Loading);
    EXPECT_EQ(detail, "Waiting for the game to finish loading");

    auto game = Command();
    // Command returns after an echo, so the channel has already reset the state.
    EXPECT_EQ(UiState::Get(detail), UiState::Idle) << "a proven game starts from a clean state";
}

TEST_F(ChannelTest, requests_are_answered_as_the_catalogue_says) {
    UiState::Set(UiState::Loading, "Starting BeamNG.drive");
    UiState::SetServerText("Weekend Race");
    auto game = Command();
    // Set again because an accepted connection puts the state back to Idle, as the test before
    // this one shows. Without it the state request would not find the loading text.
    UiState::Set(UiState::Loading, "Starting BeamNG.drive");
    UiState::SetServerText("Weekend Race");
    struct Row {
        const char* name;
        std::uint8_t sub_code;
        std::vector<std::uint8_t> body;
        std::uint8_t reply;
        std::vector<std::uint8_t> expected;
    };
    // The reply to 7/6 is one byte for the state, followed by the text without a length.
    std::vector<std::uint8_t> state = {1};
    for (char c : std::string("Starting BeamNG.drive")) state.push_back(static_cast<std::uint8_t>(c));
    // The protocol number is two bytes with the low one first, so 0x19 0x00 is 25. A ping that has
    // not been measured yet is four bytes of 0xFF.
    const std::vector<Row> rows = {
        {"echo", 1, cw::Text("ignored"), 1, {}},
        {"protocol", 2, {}, 3, Bytes({0x19, 0x00})},
        {"state", 6, {}, 7, state},
        {"ping before any measurement", 8, {}, 9, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"server text", 10, {}, 11, cw::Text("Weekend Race")},
        {"local authorization without an authorized session", 24, cw::Text(std::string(64, 'a')), 25,
         cw::Text("{\"error\":\"authorization_unavailable\"}")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(game->Send(7, r.sub_code, r.body));
        testkit::ClientFrame reply;
        // Read takes the very next frame, so an extra frame between request and reply fails the
        // row; ReadUntil would skip it.
        ASSERT_TRUE(game->Read(reply)) << game->Transcript();
        EXPECT_EQ(reply.category, 7);
        EXPECT_EQ(reply.sub_code, r.reply);
        EXPECT_EQ(reply.flags, 0);
        EXPECT_EQ(reply.body, r.expected);
    }
}

TEST_F(ChannelTest, the_clock_request_echoes_the_games_stamp_and_turns_on_arrival_stamps) {
    auto game = Command();
    // All eight bytes differ, so a swapped half or a wrong byte order shows. The body is built
    // with the low half 0x89ABCDEF first.
    const std::uint64_t stamp = 0x0123456789ABCDEFull;
    auto body = cw::U32(static_cast<std::uint32_t>(stamp));
    const auto high = cw::U32(static_cast<std::uint32_t>(stamp >> 32));
    body.insert(body.end(), high.begin(), high.end());
    ASSERT_TRUE(game->Send(7, 19, body));
    testkit::ClientFrame reply;
    ASSERT_TRUE(game->ReadUntil(reply, 7, 20));
    // Three 8-byte values and one byte: the game's stamp at 0, a launcher time at 8, the offset at
    // 16 and whether it is valid at 24.
    ASSERT_EQ(reply.body.size(), 25u);
    EXPECT_EQ(cw::LoadU64(reply.body.data()), stamp);
    EXPECT_GT(cw::LoadU64(reply.body.data() + 8), 0u);
    EXPECT_EQ(cw::LoadU64(reply.body.data() + 16), 0u) << "no estimate yet";
    EXPECT_EQ(reply.body[24], 0);
    // A second request, to show that it is answered again while the log line appears once.
    ASSERT_TRUE(game->Send(7, 19, body));
    ASSERT_TRUE(game->ReadUntil(reply, 7, 20));
    EXPECT_EQ(CountLogged("(Command) game asked for clock service; relay frames will carry arrival stamps"), 1u);
}

TEST_F(ChannelTest, malformed_truncated_and_unexpected_frames_are_dropped_and_the_connection_stays) {
    auto game = Command();
    struct Row {
        std::vector<std::uint8_t> frame;
        const char* debug;  // "" for frames that are ignored without a line
    };
    // 7/19 needs eight bytes and gets five. The raw frame announces a length of 2, less than the
    // three bytes of category, sub-code and flags. The last three rows are well formed and have to
    // pass without a line from the channel.
    const std::vector<Row> rows = {
        {cw::Frame(7, 4, Bytes({0x1E})), "(Command) dropping truncated frame: packet body truncated"},
        {cw::Frame(7, 16, {}), "(Command) dropping truncated frame: packet body truncated"},
        {cw::Frame(7, 19, Bytes({1, 2, 3, 4, 5})), "(Command) dropping truncated frame: packet body truncated"},
        {cw::Frame(7, 23, {}), "(Command) dropping truncated frame: packet body truncated"},
        {cw::Frame(7, 30, {}), "(Command) dropping unexpected packet (7, 30)"},
        {cw::Frame(8, 1, {}), "(Command) dropping unexpected packet (8, 1)"},
        {cw::Frame(7, 0, {}), "(Command) dropping unexpected packet (7, 0)"},
        {cw::Frame(7, 1, {}, 2), "(Command) dropping malformed frame: reserved flag bits set"},
        {Bytes({2, 0, 0, 0, 7, 1}), "(Command) dropping malformed frame: frame payload shorter than cat+sub+flags"},
        {cw::Frame(7, 21, cw::U64(5)), ""},
        {cw::Frame(7, 25, cw::Text("{}")), ""},
        {cw::Frame(7, 17, cw::Text("later token")), ""},
    };
    for (const Row& r : rows) {
        const std::size_t lines = LogLines().size();
        ASSERT_TRUE(game->SendRaw(r.frame));
        // The echo proves two things: the frame before it has been dealt with, and the connection
        // has survived it.
        Sync(*game);
        const auto after = LogLines();
        std::string added;
        // Joins only the lines added since this row began, so a match from an earlier row cannot
        // count.
        for (std::size_t i = lines; i < after.size(); ++i) added += after[i] + "\n";
        // For ignored frames just lines marked "(Command)" are ruled out, since other parts of the
        // run may log at the same time.
        if (*r.debug)
            EXPECT_NE(added.find(r.debug), std::string::npos) << added;
        else
            EXPECT_EQ(added.find("(Command)"), std::string::npos) << added;
    }
}

TEST_F(ChannelTest, a_mod_name_confirms_once_and_the_answer_byte_is_kept) {
    auto game = Command();
    Session::State& state = Session::CurrentState();
    struct Row {
        std::string name;
        bool confirms;
    };
    // The rows build on each other: the second "track.zip" repeats the name before it and confirms
    // nothing, while "cars.zip" is new and does. An empty name never confirms.
    for (const Row& r : std::vector<Row>{{"track.zip", true}, {"track.zip", false}, {"cars.zip", true}, {"", false}}) {
        // Cleared before each name, or the confirmation of an earlier row would still be seen.
        state.game_confirmed.store(false);
        ASSERT_TRUE(game->Send(7, 12, cw::Text(r.name)));
        Sync(*game);
        EXPECT_EQ(state.game_confirmed.load(), r.confirms) << r.name;
    }
    // Any byte but 0 counts as yes: 7 is stored as 1.
    ASSERT_TRUE(game->Send(7, 16, Bytes({7})));
    Sync(*game);
    EXPECT_EQ(state.game_answer.load(), 1);
    ASSERT_TRUE(game->Send(7, 16, Bytes({0})));
    Sync(*game);
    EXPECT_EQ(state.game_answer.load(), 0);
}

TEST_F(ChannelTest, the_launchers_messages_reach_the_game_whole_and_in_order) {
    auto game = Command();
    CommandChannel::SendNotice("Could not reach the server");
    CommandChannel::SendModList({"a.zip", "bb.zip"});
    CommandChannel::SendUdpState(true, "datagrams lost");
    CommandChannel::SendUdpState(false, "datagrams back");
    // A name's length is sent in two bytes, so 65535 is the most that fits. This name is one
    // longer and has to be refused before anything goes out; the reads below would otherwise meet
    // a broken frame.
    EXPECT_THROW(CommandChannel::SendModList({std::string(65536, 'x')}), std::exception);
    const std::string big(600000, 'n');  // several sends' worth: a short send must not cut it
    CommandChannel::SendNotice(big);

    testkit::ClientFrame f;
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 14);
    EXPECT_EQ(f.text(), "Could not reach the server");
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 13);
    // A two-byte count, then each name after its two-byte length, low byte first: 2 names, 5
    // characters, then 6.
    EXPECT_EQ(f.body, Bytes({2, 0, 5, 0, 'a', '.', 'z', 'i', 'p', 6, 0, 'b', 'b', '.', 'z', 'i', 'p'}));
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 7);
    // The datagram state travels in the same 7/7 frame as the launcher's state. Its first byte is
    // 6 for true and 7 for false.
    EXPECT_EQ(f.body[0], 6);
    EXPECT_EQ(std::string(f.body.begin() + 1, f.body.end()), "datagrams lost");
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.body[0], 7);
    ASSERT_TRUE(game->Read(f));
    EXPECT_EQ(f.sub_code, 14) << "the refused mod list sent nothing";
    EXPECT_EQ(f.body.size(), big.size());
}

TEST_F(ChannelTest, the_ready_question_waits_for_the_games_answer) {
    auto game = Command();
    // The second round also shows that the answer of the first is not used again: a kept 1 would
    // give the result 1 where 0 is expected.
    for (int answer : {1, 0}) {
        SCOPED_TRACE(answer);
        Session::CurrentState().terminate.store(false);
        std::atomic<int> result{-1};
        // AskGameReady blocks until the game answers, so it needs a thread of its own while this
        // one plays the game.
        std::thread asker([&] { result.store(CommandChannel::AskGameReady() ? 1 : 0); });
        testkit::ClientFrame question;
        ASSERT_TRUE(game->ReadUntil(question, 7, 15));
        EXPECT_EQ(question.body, Bytes({1}));
        // Still -1: the question has reached the game, but the call has not returned without an
        // answer.
        EXPECT_EQ(result.load(), -1);
        ASSERT_TRUE(game->Send(7, 16, Bytes({answer})));
        asker.join();
        EXPECT_EQ(result.load(), answer);
        EXPECT_EQ(Session::CurrentState().terminate.load(), answer == 0) << "a game that is not ready ends the session";
    }
}

TEST_F(ChannelTest, the_display_name_goes_only_with_the_runs_own_server) {
    struct Row {
        const char* server;
        const char* name;
        const char* host;
        std::uint16_t port;
        const char* expected;
    };
    // The name is given only if host and port both equal the run's server. The comparison is
    // exact, so another case or port gives an empty name, as does a server without a port. The
    // brackets of an IPv6 address are not part of the host.
    const std::vector<Row> rows = {
        {"race.example:30814", "Weekend Race", "race.example", 30814, "Weekend Race"},
        {"race.example:30814", "Weekend Race", "race.example", 30815, ""},
        {"race.example:30814", "Weekend Race", "RACE.example", 30814, ""},
        {"race.example:30814", "", "race.example", 30814, ""},
        {"race.example", "Weekend Race", "race.example", 30814, ""},
        {"[::1]:30814", "Local", "::1", 30814, "Local"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(CommandChannel::ServerNameFor(r.server, r.name, r.host, r.port), r.expected) << r.server << " " << r.host;
}

TEST_F(ChannelTest, a_run_server_without_a_port_is_logged_and_the_game_stays_connected) {
    Core::CurrentOptions().server = "race.example";
    auto game = Command();
    // No wait is needed, because Command returns after an echo and the run's server has been
    // looked at by then.
    EXPECT_TRUE(Logged("Invalid DefaultServer \"race.example\": expected host:port"));
    // Marked as used even though it could not be parsed, so a later connection does not try it
    // again.
    EXPECT_TRUE(Core::CurrentOptions().default_server_used);
    Sync(*game);
}

TEST_F(ChannelTest, only_the_first_connection_of_the_run_takes_the_runs_server) {
    Core::CurrentOptions().server = "race.example";
    {
        // The client is destroyed at the end of this block, which closes the connection.
        auto first = Command();
    }
    // The channel has to finish with the first connection before the second one is made.
    ASSERT_TRUE(WaitLogged("detached from command channel, waiting for it to reattach"));
    auto second = Command();
    // The run's server is invalid on purpose: the line it causes shows how often it was tried.
    EXPECT_EQ(CountLogged("Invalid DefaultServer"), 1u);
}

TEST_F(ChannelTest, the_game_leaving_the_command_channel_ends_the_session_and_the_channel_waits_again) {
    auto game = Command();
    // Cleared here so that the true checked below can only come from the game leaving.
    Session::CurrentState().terminate.store(false);
    game->Close();
    // This line comes last, so the two checked after it need no wait of their own.
    ASSERT_TRUE(WaitLogged("detached from command channel, waiting for it to reattach"));
    EXPECT_TRUE(Logged("Error while receiving from game on the command channel: the game closed the connection"));
    EXPECT_TRUE(Logged("the GAME dropped the command channel"));
    EXPECT_TRUE(Session::CurrentState().terminate.load());
    auto again = Command();
    Sync(*again);
}

TEST_F(ChannelTest, a_frame_over_1_mib_ends_the_connection) {
    auto game = Command();
    // One byte over 1 MiB, and only the length is sent: the channel must refuse without waiting
    // for the body.
    ASSERT_TRUE(game->SendRaw(cw::U32(1048577)));
    EXPECT_TRUE(game->WaitClosed(5000));
    EXPECT_TRUE(WaitLogged("Error while receiving from game on the command channel: frame of 1048577 bytes"));
}

TEST_F(ChannelTest, a_sender_blocked_on_a_game_that_does_not_read_is_released_when_the_connection_fails) {
    auto game = Command();
    // The game stops reading; a sender fills the socket buffers and blocks inside a send,
    // holding the send lock.
    std::atomic<bool> sender_done{false};
    std::atomic<bool> stop_sending{false};
    std::thread sender([&] {
        // Up to 64 notices of 1 MiB each, far more than socket buffers normally hold, so a send
        // has to block when nobody reads.
        const std::string notice(1 << 20, 'x');
        for (int i = 0; i < 64 && !stop_sending.load() && !Core::HasEnded(); ++i) CommandChannel::SendNotice(notice);
        sender_done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(sender_done.load()) << "the sender should be blocked by now";
    // Now the connection fails on the channel's side: it must shut the socket down before it
    // waits for anything, which releases the blocked sender.
    ASSERT_TRUE(game->SendRaw(cw::U32(1048577)));
    EXPECT_TRUE(WaitLogged("detached from command channel, waiting for it to reattach", 30000));
    // Only the send it is blocked in is left to end (the rest of its notices would take long
    // under a sanitizer, with nothing to show).
    stop_sending.store(true);
    // Checked before the join, which has no time limit, so a sender that stays blocked is reported
    // first.
    EXPECT_TRUE(WaitUntil([&] { return sender_done.load(); }, 30000));
    sender.join();
}

}  // namespace

namespace {

// The client as a program, as a demo or a hand test drives it: its transcript of the replies.
TEST_F(ChannelTest, the_client_program_prints_what_the_channel_answered) {
    // The program is given the folder that holds the token file and reads the token itself, as the
    // game would.
    korvat_test::ChildProcess client;
    ASSERT_TRUE(client.Start(korvat_test::BuiltProgram("testkit/korvat-test-game-client"),
                             {"--port", std::to_string(port()), "--user-folder", (temp_.path() / "user" / "current").string(),
                              "send:7/2", "read:1", "send:7/8", "read:1"}));
    EXPECT_EQ(client.Wait(20000), 0) << client.Stderr();
    // The same replies as in the catalogue test, printed as hex in the order they arrive: 0x19
    // 0x00 becomes 1900.
    EXPECT_EQ(client.Stdout(), "7/3 2 bytes 1900\n7/9 4 bytes ffffffff\n");
    korvat_test::ChildProcess intruder;
    // With --relay the client goes to the relay, and 63 characters are one short of a token. Exit
    // code 0 means that the awaited close did happen.
    ASSERT_TRUE(intruder.Start(korvat_test::BuiltProgram("testkit/korvat-test-game-client"),
                               {"--port", std::to_string(port()), "--relay", "--token", std::string(63, 'a'), "wait-close"}));
    EXPECT_EQ(intruder.Wait(20000), 0) << intruder.Stderr();
    EXPECT_EQ(intruder.Stdout(), "closed\n");
}

}  // namespace

// The guard takes a fault of the processor while the run goes on, never a C++ exception of a
// Microsoft-built component, and nothing once the run has ended.
TEST(CommandChannelCrashFilter, faults_are_taken_until_the_run_ends_and_cpp_exceptions_never) {
    Core::ResetEndState();
    EXPECT_TRUE(CommandChannel::CrashFilter(0xC0000005u));
    EXPECT_TRUE(CommandChannel::CrashFilter(0xC000001Du));
    EXPECT_FALSE(CommandChannel::CrashFilter(0xE06D7363u));
    Core::End(0, "the test is over");
    // The code is the same as in the first check, so it is the run's end alone that changes the
    // answer.
    EXPECT_FALSE(CommandChannel::CrashFilter(0xC0000005u));
    // The end is carried through and reset, so that a later test in the same process does not
    // start in an ended run.
    Core::RunEndWaits();
    Core::ResetEndState();
}

// A run without a reserved command socket binds one of its own; the run's end must close it as
// it closes the reserved one, or the port stays taken for the rest of the process.
TEST(CommandChannelFallback, a_socket_the_channel_bound_itself_is_closed_by_the_runs_end) {
    Core::ResetEndState();
    Core::ResetTimings();
    // The channel waits for a connection in short steps, so Serve notices the run's end soon and
    // the join below does not take long.
    Core::MutableTimings().channel_accept_wait_ms = 20;
    Core::ResetOptions();
    const auto port = static_cast<std::uint16_t>(korvat_test::FreePortPair());
    ASSERT_NE(port, 0);
    Core::CurrentOptions().port = port;
    // The precondition of the test: with a socket already reserved, the channel would not have to
    // bind its own.
    ASSERT_EQ(Ports::ReservedCommandSocket(), platform::kInvalidSocket);

    std::thread serve([] {
        try {
            CommandChannel::Serve();
        } catch (const std::exception&) {
        }
    });
    // EXPECT and not ASSERT: an early return would destroy a thread that has not been joined,
    // which ends the process.
    EXPECT_TRUE(WaitUntil([] { return Ports::ReservedCommandSocket() != platform::kInvalidSocket; }))
        << "the channel's own socket is kept where the run's end finds it";
    // Binding the port a second time is the probe: it must fail while the channel holds the port
    // and succeed after the run's end.
    Ports::BindResult taken = Ports::BindLoopback(port);
    EXPECT_FALSE(taken.socket.valid()) << "the channel listens on the port";
    taken.socket.Reset();

    Core::End(0, "the test is over");
    // The thread is joined before the end's remaining work runs, so Serve no longer uses the
    // socket when the port is tried again.
    serve.join();
    Core::RunEndWaits();
    Ports::BindResult again = Ports::BindLoopback(port);
    EXPECT_TRUE(again.socket.valid()) << "the port is free once the run has ended";
    again.socket.Reset();
    Core::ResetEndState();
}
