// The join's handshake against the game server double and the directory double, in-process:
// the bodies on the wire, the check at join at each level, queue places, refusals and the
// bounded waits.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "content/mod_list.h"
#include "directory/join_ticket.h"
#include "integrity/manifest.h"
#include "join_fixture.h"
#include "platform/file.h"
#include "testkit/session_rig.h"
#include "session/join.h"
#include "base/options.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

using namespace join_test;
using testkit::game_wire::Bytes;
namespace hs = testkit::hs;
namespace steps = testkit::steps;
namespace fs = std::filesystem;

namespace {

// Turns expected text into the same hex form as the received bodies, so binary headers and text
// can be joined in one comparison and a mismatch stays readable.
std::string HexOf(const std::string& text) { return Hex(std::vector<std::uint8_t>(text.begin(), text.end())); }

// UiState::Get returns the state and writes its text through the argument. This keeps the text
// alone, for comparisons and as the explanation when an assertion on the session fails.
std::string Detail() {
    std::string detail;
    UiState::Get(detail);
    return detail;
}

}  // namespace

TEST_F(JoinTest, a_full_handshake_reaches_the_welcome_and_answers_the_check_at_each_level) {
    struct Row {
        std::uint8_t level_byte;
        std::string report_hex;  // the IntegrityReport body the server must receive
    };
    // A report body opens with the level, then a status byte, then a four-byte little-endian
    // number of differences, then text. "010000000000" is therefore level 1, status 0, no
    // differences and no text. Levels 5 and 255 must come back as level 1 in the first byte.
    const std::vector<Row> rows = {
        {0, "000000000000"},
        {1, "010000000000"},
        {2, "020000000000"},
        {3, "030000000000"},
        {5, "010000000000"},    // an unknown level is read as size
        {255, "010000000000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("level byte " + std::to_string(row.level_byte));
        // The ticket is stored anew before each round, so the Authorization body checked below has
        // a known value whatever the round before did with it.
        Directory::PendingJoinTicket().Set("given-ticket", false);
        // The double keeps the frames of earlier rounds, so this round's frames are found by their
        // offset from here.
        const std::size_t before = server_->Received().size();
        server_->AddConnection(steps::Handshake(Plan(row.level_byte)));
        JoinAndWait();
        ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
        EXPECT_EQ(Session::CurrentState().client_id.load(), 42u);
        // Hello, Identity, Authorization, report, mod list request, and ModsSynced for the empty
        // list. The launcher sends ModsSynced before it holds, so the double may read it a moment
        // after.
        EXPECT_TRUE(WaitFor([&] { return server_->Received().size() - before >= 6; }));
        const auto frames = server_->Received();
        ASSERT_EQ(frames.size() - before, 6u);
        // No account ticket and no name are set, so the Hello is its two leading bytes alone, the
        // same as HelloBody(false, "").
        EXPECT_EQ(Hex(frames[before].body), "1900");
        EXPECT_EQ(Hex(frames[before + 1].body), HexOf("gllglm-rdsoan-g5"));
        const auto authorization = nlohmann::json::parse(frames[before + 2].body);
        EXPECT_EQ(authorization.at("ticket"), "given-ticket");
        // The test fixes only the presence of these two fields, not their values.
        EXPECT_TRUE(authorization.contains("permit") && authorization.contains("proof"));
        EXPECT_EQ(frames[before + 3].id(), hs::IntegrityReport);
        EXPECT_EQ(Hex(frames[before + 3].body), row.report_hex);
        EXPECT_EQ(Hex(frames[before + 4].body), "02");
    }
    EXPECT_TRUE(Logged("Welcome received, client id 42"));
    EXPECT_TRUE(Logged("game files verified"));
}

TEST_F(JoinTest, a_strict_check_fetches_a_manifest_the_cache_lacks_and_reuses_it_the_next_time) {
    auto plan = Plan(4);
    plan.manifest_id = game_.manifest_id;
    plan.serve_manifest = true;
    plan.manifest_replies = testkit::ManifestInOrder(game_.manifest_bytes, game_.manifest_id, 300);
    server_->AddConnection(steps::Handshake(plan));
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    EXPECT_EQ(ReceivedCount(hs::ManifestRequest), 1u);
    EXPECT_EQ(Hex(ReceivedBody(hs::ManifestRequest)), HexOf(game_.manifest_id));
    // Level 4, status 0 and no differences, followed by text that names the manifest used. The
    // strict level puts this prefix before anything else in the text, also when there is nothing
    // to report.
    EXPECT_EQ(Hex(ReceivedBody(hs::IntegrityReport)), "0400" "00000000" + HexOf("manifest=" + game_.manifest_id + ";"));
    EXPECT_TRUE(Logged("received the server's integrity manifest " + game_.manifest_id));
    EXPECT_TRUE(Logged("user folder judged by the strict check: " + user_folder().string()));
    std::string cached;
    // The manifest is read back from the cache and compared byte for byte, which shows that the
    // chunks were joined in order and stored under the id the server named.
    EXPECT_TRUE(Integrity::LoadCachedManifest(cache(), game_.manifest_id, cached));
    EXPECT_EQ(cached, game_.manifest_bytes);

    // The second join finds it in the cache and asks for nothing.
    Directory::PendingJoinTicket().Set("given-ticket", false);
    // The double no longer offers the manifest, so this join can succeed only from the cache.
    plan.serve_manifest = false;
    server_->AddConnection(steps::Handshake(plan));
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    // Counts run over both joins: the request count stays at 1 from the first, while the reports
    // go up to 2.
    EXPECT_EQ(ReceivedCount(hs::ManifestRequest), 1u);
    EXPECT_EQ(ReceivedCount(hs::IntegrityReport), 2u);
    EXPECT_TRUE(Logged("found in the cache"));
}

TEST_F(JoinTest, a_strict_check_finds_a_changed_file_and_an_override_and_reports_them_relative) {
    // The game file is rewritten after the fixture's manifest was made, and the reference itself
    // is left alone. The new text has another length, so the difference is reported as "(size)".
    std::ofstream(game_.folder / "lua" / "ge" / "main.lua", std::ios::trunc) << "print('changed!')\n";
    std::filesystem::create_directories(user_folder() / "lua" / "ge");
    std::ofstream(user_folder() / "lua" / "ge" / "extra.lua") << "x";
    // Putting the manifest in the cache first keeps the transfer out of this test; the plan names
    // the id but does not serve the bytes.
    ASSERT_TRUE(Integrity::SaveManifestCache(cache(), game_.manifest_id, game_.manifest_bytes));
    auto plan = Plan(4);
    plan.manifest_id = game_.manifest_id;
    server_->AddConnection(steps::Handshake(plan));
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    const auto body = ReceivedBody(hs::IntegrityReport);
    // Guards the iterators below, which step six bytes into the body. A shorter report ends the
    // test here.
    ASSERT_GE(body.size(), 6u);
    EXPECT_EQ(Hex({body.begin(), body.begin() + 6}), "040102000000");  // status 1, two differences
    const std::string text(body.begin() + 6, body.end());
    // A game file is named from the game folder with a leading slash, a user folder file with the
    // "userfolder:" prefix and no slash. The differences are separated by a comma and a space.
    EXPECT_EQ(text, "manifest=" + game_.manifest_id + ";/lua/ge/main.lua (size), userfolder:lua/ge/extra.lua (overlay)");
    // The game and user folders' location on this machine must not travel to the server, so the
    // temp folder's path may not occur anywhere in the text.
    EXPECT_EQ(text.find(temp_.path().string()), std::string::npos);
}

TEST_F(JoinTest, report_texts_never_carry_the_players_absolute_paths) {
    // Without integrity.json the level 1 check cannot be carried out. That gives status 2 with no
    // differences, and the text names the file without its folder. The join still goes on to hold
    // the server.
    std::filesystem::remove(game_.folder / "integrity.json");
    server_->AddConnection(steps::Handshake(Plan(1)));
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    EXPECT_EQ(Hex(ReceivedBody(hs::IntegrityReport)), "010200000000" + HexOf("could not open integrity.json"));
}

TEST_F(JoinTest, the_manifest_transfer_during_the_handshake_checks_what_arrives) {
    const std::string& bytes = game_.manifest_bytes;
    const std::string& id = game_.manifest_id;
    ASSERT_GT(bytes.size(), 3u);
    // Rounds up so that the split gives three parts with a shorter last one: 10 bytes give a part
    // size of 4 and parts of 4, 4 and 2. A manifest of 4 bytes would give just two parts of 2,
    // which is why the number of parts is asserted before they are indexed.
    const std::size_t third = (bytes.size() + 2) / 3;
    const auto parts = testkit::game_wire::SplitChunks(bytes, third);
    ASSERT_EQ(parts.size(), 3u);
    // Builds a chunk frame from its index, the claimed total and the matching part. The total is
    // free to be wrong, but the index must stay below 3 because it also picks the part.
    auto chunk = [&](std::uint32_t index, std::uint32_t count) {
        return testkit::ManifestReply{hs::ManifestChunk, testkit::game_wire::ChunkBody(index, count, parts[index])};
    };
    const testkit::ManifestReply end{hs::ManifestEnd, Bytes(id)};
    const testkit::ManifestReply pong{hs::Pong, {}};
    const testkit::ManifestReply queue{hs::QueuePosition, testkit::game_wire::QueueBody(2, 9, "")};
    struct Row {
        std::string name;
        std::vector<testkit::ManifestReply> replies;
        std::string error;  // empty: the transfer succeeds
    };
    // The first row is the one that succeeds: pongs and queue updates may come between chunks
    // without disturbing the order. The others stop at the frame the launcher has to reject.
    // Indexes count from 0, so after chunk 0 the expected one is 1, while "2 of 3" is a number of
    // chunks received.
    const std::vector<Row> rows = {
        {"pongs and queue places between chunks", {chunk(0, 3), pong, chunk(1, 3), queue, chunk(2, 3), end}, ""},
        {"a chunk skipped", {chunk(0, 3), chunk(2, 3)}, "chunk 2 arrived where 1 was expected"},
        {"a chunk repeated", {chunk(0, 3), chunk(0, 3)}, "chunk 0 arrived where 1 was expected"},
        {"the count changes", {chunk(0, 3), {hs::ManifestChunk, testkit::game_wire::ChunkBody(1, 4, parts[1])}},
         "the chunk count changed during the transfer"},
        {"the end too early", {chunk(0, 3), chunk(1, 3), end}, "the server finished the transfer after 2 of 3 chunks"},
        {"a short chunk", {{hs::ManifestChunk, {1, 0, 0}}}, "malformed manifest frame: packet body truncated"},
        {"another manifest's end", {chunk(0, 3), chunk(1, 3), chunk(2, 3), {hs::ManifestEnd, Bytes(std::string(64, 'a'))}},
         "the server finished a transfer of a different manifest"},
        {"something else", {chunk(0, 3), {testkit::game_wire::Id(5, 1), {}}},
         "the server sent something other than the manifest (5, 1)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Empties the cache, since the manifest stored by the successful first row would otherwise
        // satisfy the later rows without a transfer and their faulty frames would never be read.
        std::filesystem::remove_all(cache() / "integrity");
        Directory::PendingJoinTicket().Set("given-ticket", false);
        const std::size_t reports = ReceivedCount(hs::IntegrityReport);
        auto plan = Plan(4);
        plan.manifest_id = id;
        plan.serve_manifest = true;
        plan.manifest_replies = row.replies;
        server_->AddConnection(steps::Handshake(plan));
        JoinAndWait();
        // A failed transfer does not end the join. The launcher reports that it could not check
        // and goes on, leaving the decision to the server.
        ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
        ASSERT_EQ(ReceivedCount(hs::IntegrityReport), reports + 1);
        // Each report found overwrites the one before, so the loop ends with the newest, which
        // belongs to this row.
        std::vector<std::uint8_t> body;
        for (const auto& f : server_->Received())
            if (f.id() == hs::IntegrityReport) body = f.body;
        // Success is level 4 with status 0; failure is level 4 with status 2 and the reason after
        // the manifest id. The difference count is zero in both, because a check that could not
        // run has found nothing.
        const std::string expected =
            row.error.empty() ? "040000000000" + HexOf("manifest=" + id + ";")
                              : "040200000000" +
                                    HexOf("manifest=" + id + ";could not obtain the server's reference manifest: " + row.error);
        EXPECT_EQ(Hex(body), expected);
    }
}

TEST_F(JoinTest, a_strict_request_without_a_usable_id_is_answered_with_the_problem) {
    // An empty id has a message of its own. The others fail on form: capital letters, one
    // character too few, and 64 good characters followed by a newline, which a loose pattern match
    // could let through.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "the server asked for a strict check but named no reference manifest"},
        {std::string(64, 'A'), "bad manifest id"},
        {std::string(63, 'a'), "bad manifest id"},
        {std::string(64, 'a') + "\n", "bad manifest id"},
    };
    for (const auto& [id, problem] : rows) {
        SCOPED_TRACE(problem + " for an id of " + std::to_string(id.size()));
        Directory::PendingJoinTicket().Set("given-ticket", false);
        auto plan = Plan(4);
        plan.manifest_id = id;
        server_->AddConnection(steps::Handshake(plan));
        JoinAndWait();
        ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
        std::vector<std::uint8_t> body;
        for (const auto& f : server_->Received())
            if (f.id() == hs::IntegrityReport) body = f.body;
        // The id is left out after "manifest=", so text from the server that failed the check is
        // not echoed back to it.
        EXPECT_EQ(Hex(body), "040200000000" + HexOf("manifest=;" + problem));
        EXPECT_TRUE(Logged("game files not verified: " + problem));
    }
    // Covers the four rounds together: an unusable id must be turned down before any request goes
    // out.
    EXPECT_EQ(ReceivedCount(hs::ManifestRequest), 0u);
}

TEST_F(JoinTest, hello_with_an_account_ticket_and_a_name_carries_the_queue_marker_and_the_name) {
    // The second argument marks this as an account ticket, and that is what puts the queue marker
    // into the Hello. The other tests here pass false.
    Directory::PendingJoinTicket().Set("account-ticket", true);
    Core::CurrentOptions().name = "Ada";
    std::vector<std::uint8_t> hello, identity;
    // The script writes the two bodies through these pointers, so the vectors have to outlive the
    // connection. The refusal ends the join once both have been captured, and nothing after the
    // Identity is needed.
    server_->AddConnection({steps::ExpectBody(hs::Hello, &hello), steps::ExpectBody(hs::Identity, &identity),
                            steps::Refuse("full")});
    JoinAndWait();
    // The two leading bytes are followed by 00 01 and then the name, with no length or terminator.
    // The direct call below shows that without the marker and the name the body ends after two
    // bytes.
    EXPECT_EQ(Hex(hello), "19000001" + HexOf("Ada"));
    EXPECT_EQ(Hex(identity), HexOf("gllglm-rdsoan-g5"));
    EXPECT_EQ(Join::HelloBody(false, ""), std::string("\x19\x00", 2));
    EXPECT_TRUE(Logged("handshake: sending Identity (with a supplied join ticket)"));
}

TEST_F(JoinTest, a_queue_place_reaches_the_state_message_and_the_join_goes_on) {
    auto plan = Plan(1);
    plan.queue = true;
    // With the queue on, the scripted handshake stops short of the Welcome, so the rest of the
    // exchange is added by hand below.
    auto script = steps::Handshake(plan);
    // With nothing to download the launcher says so at once and waits for its place.
    script.push_back(steps::Expect(testkit::game_wire::Id(3, 9)));
    // This empty frame grants the place. The launcher must then wait for the Welcome before it
    // sends ModsSynced, and the script checks that order.
    script.push_back(steps::Send(testkit::game_wire::Id(1, 18), {}));
    script.push_back(steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(42)));
    script.push_back(steps::Expect(hs::ModsSynced));
    script.push_back(steps::Silent());
    server_->AddConnection(script);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    // The place was held and then given, so the flag has to be down again by the time the server
    // is held.
    EXPECT_FALSE(Session::CurrentState().queued.load());
    EXPECT_TRUE(server_->Failures().empty());
    EXPECT_TRUE(Logged("In the server's join queue: 3 of 7 - busy"));
    // Looks through the messages sent so far and not just the last one, because later states
    // replace the queue place.
    bool seen = false;
    for (const auto& m : StateMessages())
        seen |= m.find("\"queue\":{\"position\":3,\"total\":7,\"note\":\"busy\"}") != std::string::npos;
    EXPECT_TRUE(seen);
}

TEST_F(JoinTest, queue_updates_that_are_malformed_or_at_position_zero_change_nothing) {
    auto plan = Plan(1);
    plan.queue = true;
    auto script = steps::UpToAuthorization(plan);
    // A good update first, so there is a known place, 4 of 5, that the two bad ones could damage.
    // The next body is too short to be read; the one after it is well formed but has position 0.
    script.push_back(steps::Send(hs::QueuePosition, testkit::game_wire::QueueBody(4, 5, "")));
    script.push_back(steps::Send(hs::QueuePosition, {1, 0, 2}));
    script.push_back(steps::Send(hs::QueuePosition, testkit::game_wire::QueueBody(0, 5, "zero")));
    script.push_back(steps::Refuse("enough"));
    server_->AddConnection(script);
    JoinAndWait();
    EXPECT_TRUE(Logged("(Queue) a malformed Queued frame; the place stays as it was"));
    // The place text still shows the one good update, even though the join has ended with a
    // refusal by now.
    EXPECT_EQ(Join::QueuePlaceTextNow(), "4 of 5");
    // The note of the zero-position update must not reach the log either, so the frame is dropped
    // as a whole.
    EXPECT_FALSE(Logged("zero"));
}

TEST_F(JoinTest, refusals_at_each_step_end_the_join_as_refused_with_the_reason) {
    auto plan = Plan(1);
    // Each script runs the handshake up to one step and refuses there. The lambdas are called on
    // the spot, so the table holds finished scripts. The last two rows have to play the Welcome,
    // and the last one also the check, because the launcher does not get to the later step without
    // them.
    const std::vector<std::pair<std::string, std::vector<testkit::GameStep>>> rows = {
        {"instead of the challenge", {steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Refuse("banned here")}},
        {"after the authorization", [&] {
             auto s = steps::UpToAuthorization(plan);
             s.push_back(steps::Refuse("banned here"));
             return s;
         }()},
        {"instead of the check request", [&] {
             auto s = steps::UpToAuthorization(plan);
             s.push_back(steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(7)));
             s.push_back(steps::Refuse("banned here"));
             return s;
         }()},
        {"instead of the mod list", [&] {
             auto s = steps::UpToAuthorization(plan);
             s.push_back(steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(7)));
             s.push_back(steps::Send(hs::CheckRequest, {0}));
             s.push_back(steps::Expect(hs::IntegrityReport));
             s.push_back(steps::Expect(hs::ModListRequest));
             s.push_back(steps::Refuse("banned here"));
             return s;
         }()},
    };
    for (const auto& [name, script] : rows) {
        SCOPED_TRACE(name);
        Directory::PendingJoinTicket().Set("given-ticket", false);
        server_->AddConnection(script);
        JoinAndWait();
        // Waits for the finished session to wind down, so the end kind and reason read below are
        // final and the next row starts with no session running.
        Session::WaitPrevious();
        EXPECT_FALSE(Session::CurrentState().holding.load());
        EXPECT_EQ(Session::CurrentState().end_kind.load(), Session::EndKind::Refused);
        // The server's own words must arrive unchanged in two places: the session's reason and the
        // text shown to the player.
        EXPECT_EQ(Session::Reason(), "banned here");
        EXPECT_EQ(Detail(), "banned here");
    }
    EXPECT_TRUE(Logged("handshake: the server REFUSED the join - \"banned here\""));
}

TEST_F(JoinTest, protocol_failures_of_the_server_end_the_join_as_refusals_with_their_text) {
    auto plan = Plan(0);
    const std::string encrypted =
        "This server sends its mods encrypted, which this launcher no longer reads. The server needs an update, or "
        "[Content] Encrypt turned off.";
    // The first body lacks even the flags at the start of a mod list. The second has flag value 1,
    // which marks encrypted mods, and is turned down although its list is empty. The third has
    // clean flags but holds a JSON object where an array is needed.
    const std::vector<std::tuple<std::string, std::vector<std::uint8_t>, std::string>> rows = {
        {"an empty mod list packet", {}, "Malformed mod list from the server"},
        {"encrypted mods", testkit::game_wire::ModListBody(1, "[]"), encrypted},
        {"a list that is not a list", testkit::game_wire::ModListBody(0, "{\"a\":1}"),
         "Unsupported mod list format from the server"},
    };
    for (const auto& [name, body, message] : rows) {
        SCOPED_TRACE(name);
        Directory::PendingJoinTicket().Set("given-ticket", false);
        auto script = steps::UpToAuthorization(plan);
        script.push_back(steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(7)));
        script.push_back(steps::Send(hs::CheckRequest, {0}));
        script.push_back(steps::Expect(hs::IntegrityReport));
        script.push_back(steps::Expect(hs::ModListRequest));
        script.push_back(steps::Send(hs::ModList, body));
        server_->AddConnection(script);
        JoinAndWait();
        Session::WaitPrevious();
        // The server sent no refusal in these rows. The launcher itself gives up, yet the end is
        // recorded as Refused, with its own message as the reason.
        EXPECT_EQ(Session::CurrentState().end_kind.load(), Session::EndKind::Refused);
        EXPECT_EQ(Session::Reason(), message);
        EXPECT_EQ(Detail(), message);
    }
}

TEST_F(JoinTest, a_mod_list_with_the_resume_bit_switches_download_resume_on) {
    auto plan = Plan(0);
    // Value 2 is the resume bit. It is separate from value 1, which marks encrypted mods and would
    // end the join.
    plan.mod_list_flags = 2;
    server_->AddConnection(steps::Handshake(plan));
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    EXPECT_TRUE(ContentSync::ResumeSupported());
}

TEST_F(JoinTest, a_server_that_answers_the_identity_with_a_welcome_gets_no_authorization) {
    // The Welcome comes where the challenge belongs. The script then waits for the launcher to
    // close the connection, so the launcher has to be the one that leaves.
    server_->AddConnection({steps::Expect(hs::Hello), steps::Expect(hs::Identity),
                            steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(1)), steps::AwaitClose()});
    JoinAndWait();
    Session::WaitPrevious();
    EXPECT_EQ(Detail(), "This server does not support Korvat authorization; update the server");
    // The launcher must notice the missing challenge before it sends its ticket; a server that
    // skips that step never sees it.
    EXPECT_EQ(ReceivedCount(hs::Authorization), 0u);
    // Ended and not Refused: the server did not turn the player away, the launcher left by its own
    // choice.
    EXPECT_EQ(Session::CurrentState().end_kind.load(), Session::EndKind::Ended);
}

TEST_F(JoinTest, a_server_silent_after_tls_ends_the_join_as_a_lost_connection) {
    // Shortens the silence limit so that each row takes about 0.3 seconds. The connection stays
    // open and quiet, so this limit is what ends the wait, not a close from the other side.
    Core::MutableTimings().handshake_silence_ms = 300;
    const std::vector<std::pair<std::string, std::vector<testkit::GameStep>>> rows = {
        {"before the challenge", {steps::Expect(hs::Hello), steps::Expect(hs::Identity), steps::Silent()}},
        {"after the authorization", [&] {
             auto s = steps::UpToAuthorization(Plan(1));
             s.push_back(steps::Silent());
             return s;
         }()},
    };
    for (const auto& [name, script] : rows) {
        SCOPED_TRACE(name);
        Directory::PendingJoinTicket().Set("given-ticket", false);
        server_->AddConnection(script);
        JoinAndWait();
        Session::WaitPrevious();
        std::string detail;
        // A silent server gives the Disconnected state and the kind Ended, which sets it apart
        // from the refusals above, where the reason comes from the server.
        EXPECT_EQ(UiState::Get(detail), UiState::Disconnected);
        EXPECT_EQ(detail, "The server stopped answering during the handshake");
        EXPECT_EQ(Session::CurrentState().end_kind.load(), Session::EndKind::Ended);
    }
}

TEST_F(JoinTest, quiet_slices_after_the_welcome_send_a_ping_and_a_pong_does_not_end_the_wait) {
    // After 200 ms without a frame the launcher should send a ping and keep waiting, where the
    // silence before the Welcome ends the join.
    Core::MutableTimings().join_reply_slice_ms = 200;
    auto plan = Plan(1);
    auto script = steps::UpToAuthorization(plan);
    script.push_back(steps::Send(hs::Welcome, testkit::game_wire::WelcomeBody(9)));
    // The double sends nothing more until a ping arrives, so a launcher that waited without one
    // would get stuck here. The pong that follows must be passed over and not be taken for the
    // check request.
    script.push_back(steps::Expect(hs::Ping));
    script.push_back(steps::Send(hs::Pong, {}));
    script.push_back(steps::Send(hs::CheckRequest, {0}));
    script.push_back(steps::Expect(hs::IntegrityReport));
    script.push_back(steps::Expect(hs::ModListRequest));
    script.push_back(steps::Send(hs::ModList, testkit::game_wire::ModListBody(0, "")));
    server_->AddConnection(script);
    JoinAndWait();
    EXPECT_TRUE(Session::CurrentState().holding.load()) << Detail();
    // An empty failure list shows that the ping and the later frames came in the scripted order.
    EXPECT_TRUE(server_->Failures().empty());
}

TEST_F(JoinTest, a_place_granted_and_then_refused_ends_the_join_as_refused) {
    auto plan = Plan(1);
    plan.queue = true;
    auto script = steps::Handshake(plan);
    script.push_back(steps::Expect(testkit::game_wire::Id(3, 9)));
    script.push_back(steps::Send(testkit::game_wire::Id(1, 18), {}));
    // The refusal comes after the place was granted but before the Welcome, a point where the
    // launcher has already announced that it is joining. It must still end as Refused and never
    // log that it holds the server.
    script.push_back(steps::Refuse("the place went to someone else"));
    server_->AddConnection(script);
    JoinAndWait();
    Session::WaitPrevious();
    EXPECT_FALSE(Session::CurrentState().holding.load());
    EXPECT_EQ(Session::CurrentState().end_kind.load(), Session::EndKind::Refused);
    EXPECT_EQ(Session::Reason(), "the place went to someone else");
    EXPECT_EQ(Detail(), "the place went to someone else");
    EXPECT_TRUE(Logged("The server has a place for you; joining"));
    EXPECT_FALSE(Logged("holding the server"));
}

TEST_F(JoinTest, a_game_that_never_attaches_ends_the_held_session_after_the_hold_time) {
    // A hold of 500 ms with a keep-alive about every 50 ms leaves room for around ten pings. The
    // test asks for two, so a slow machine does not make it fail.
    Core::MutableTimings().join_hold_timeout_ms = 500;
    Core::MutableTimings().join_hold_keepalive_ms = 50;
    Core::MutableTimings().poll_slice_ms = 20;  // the hold's turns, so keep-alives come on time
    auto script = steps::Handshake(Plan(0));
    // After the handshake the double has to go on reading, or the keep-alives counted below would
    // not be recorded.
    script.push_back(korvat_test::SessionRig::Listen());
    server_->AddConnection(script);
    JoinAndWait();
    ASSERT_TRUE(WaitFor([] { return Logged("The game did not attach within 10 minutes; leaving the server"); }));
    // The log line is written while the session is still ending. Waiting here lets it finish
    // before its flags and text are read.
    Session::WaitPrevious();
    EXPECT_TRUE(Session::CurrentState().terminate.load());
    EXPECT_TRUE(Session::CurrentState().holding.load()) << "the hold had begun, so a start-up join counts as made";
    EXPECT_EQ(Detail(), "The game did not start in time");
    EXPECT_GE(ReceivedCount(hs::Ping), 2u) << "keep-alives while the join held the server";
}

// A stop while the full check at join digests the game's files: the check is cut short and no
// verdict goes to the server (a cancelled check is no finding). The first file the check opens
// waits for the stop, so the stop always comes in the middle of the check.
TEST_F(JoinTest, a_stop_during_the_check_at_join_sends_no_report) {
    // Atomic because the hook sets it on the thread that runs the check while the test's own
    // thread polls it.
    std::atomic<bool> in_check{false};
    const fs::path game_folder = game_.folder;
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& path) {
        if (op != platform::FileOp::Open) return 0;
        // The hook sees other files being opened too. A path with no relative form, or one that
        // begins with "..", lies outside the game folder. integrity.json is passed over as well,
        // so the wait falls on one of the game's files.
        const auto relative = path.lexically_relative(game_folder);
        if (relative.empty() || relative.native().rfind("..", 0) == 0 || path.filename() == "integrity.json") return 0;
        in_check = true;
        // At most 1000 turns of 10 ms, about 10 seconds, so a stop that never comes makes the test
        // fail and not hang. Once the stop is set, later files pass without waiting.
        for (int i = 0; i < 1000 && !Session::CurrentState().terminate.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    });
    auto plan = Plan(3);
    server_->AddConnection(steps::Handshake(plan));
    // Joins without waiting for the outcome, because the test has to act while the check is still
    // running.
    Session::Join("127.0.0.1", server_->port(), true);
    ASSERT_TRUE(WaitFor([&] { return in_check.load(); }));
    // The order matters: the stop frees the waiting hook, the wait lets the session finish, and
    // only then is the hook removed. It refers to local variables of this test, so it must not run
    // after they are gone.
    Session::Terminate();
    Session::WaitPrevious();
    platform::SetFaultHook({});
    EXPECT_EQ(ReceivedCount(hs::IntegrityReport), 0u);
    // Passed, not checked and different are the three verdicts the log can carry. A stopped check
    // may claim none of them, just as it sends no report.
    EXPECT_FALSE(Logged("game files verified"));
    EXPECT_FALSE(Logged("game files not verified"));
    EXPECT_FALSE(Logged("game files DIFFER"));
    EXPECT_FALSE(Session::CurrentState().holding.load());
}
