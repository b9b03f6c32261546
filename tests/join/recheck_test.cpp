// The session's re-checks against the game server double: folder changes and the server's later
// check requests, each answered with a report; the pending queue; an in-session manifest fetch.
// The test installs a server-link dispatcher that hands every packet to the router, as the
// relay's dispatcher does in a full run.
#include <fstream>

#include "game/folder_watcher.h"
#include "session/joins.h"
#include "session/rechecks.h"
#include "session/session_checks.h"
#include "join_fixture.h"
#include "link/server_link.h"
#include "support/link_peers.h"
#include "base/log.h"
#include "base/run_part.h"
#include "session/join.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"

using namespace join_test;
using testkit::game_wire::CheckRequestBody;
namespace hs = testkit::hs;
namespace steps = testkit::steps;

namespace {

// Reads and records every frame the launcher sends until the server stops or the client goes
// away (each read returns at once then), at most a minute.
testkit::GameStep RecordEverything() {
    return [](testkit::GameConnection& c) {
        testkit::GameFrame frame;
        for (int i = 0; i < 600; ++i) c.ReadFrame(frame, 100);
        return true;
    };
}

class RecheckTest : public JoinTest {
protected:
    void SetUp() override {
        JoinTest::SetUp();
        Core::MutableTimings().watcher_quiet_ms = 200;
    }

    // The server link with the join driver, its dispatcher handing every packet to the router.
    SessionBody runner_{[](const std::string& address, std::uint16_t port) {
        korvat_test::ServerLinkPeer link;
        link.run_join = Join::Run;
        link.send_notice = Session::SendNotice;
        link.dispatch = [](Packet&& packet) {
            if (!Join::RouteManifestFrame(packet))
                Log::Debug("(test) not a check packet: " + std::to_string(packet.sub_code));
        };
        ServerLink::Run(address, port, link);
    }};
    Join::Rechecks rechecks_;
    Core::OwnedPart<Session::Joins> joins_{runner_, rechecks_};

    // The handshake at `level`, then the extra steps, then the connection stays open and every
    // frame the launcher sends is recorded.
    void JoinWith(std::uint8_t level, std::vector<testkit::GameStep> after = {}) {
        auto script = steps::Handshake(Plan(level));
        for (auto& s : after) script.push_back(std::move(s));
        script.push_back(RecordEverything());
        server_->AddConnection(std::move(script));
        JoinAndWait();
        ASSERT_TRUE(Session::CurrentState().holding.load());
        // The watcher subscribes to its folders on its own thread, after the join already
        // holds: a change made before that is never seen, so the tests change files only once
        // it watches.
        if (level != 0) {
            ASSERT_TRUE(WaitFor([] { return Logged("(Watcher) watching "); }));
        }
    }

    std::vector<std::string> Reports() const {
        std::vector<std::string> out;
        for (const auto& f : server_->Received())
            if (f.id() == hs::IntegrityReport) out.push_back(Hex(f.body));
        return out;
    }
    bool WaitForReports(std::size_t n) const {
        return WaitFor([&] { return Reports().size() >= n; }, 15000);
    }

    static Packet Request(std::uint8_t level, const std::string& id = "") {
        Packet p;
        p.category = 1;
        p.sub_code = 9;
        p.body = CheckRequestBody(level, id);
        return p;
    }
    static std::string IdOf(int n) {
        std::string id = std::to_string(n);
        return std::string(64 - id.size(), 'a') + id;
    }
};

TEST_F(RecheckTest, a_file_change_leads_to_one_report_and_the_next_change_waits_for_the_interval) {
    JoinWith(1);
    ASSERT_EQ(Reports().size(), 1u);  // the check at join
    std::ofstream(game_.folder / "lua" / "ge" / "main.lua", std::ios::app) << "-- longer now\n";
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(Reports()[1].substr(0, 4), "0101");  // size level, differences found
    EXPECT_EQ(LinesWith("checking the game files again (something changed in the game or user folder, size)").size(),
              1u);
    EXPECT_EQ(LinesWith("The game files changed while you were playing: ").size(), 1u);

    // A second change within the interval waits; a server request meanwhile is served at once.
    std::ofstream(game_.folder / "ui" / "app.js", std::ios::app) << "// more\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(Reports().size(), 2u);
    EXPECT_EQ(LinesWith("checking the game files again (").size(), 1u);
    EXPECT_TRUE(Join::RouteManifestFrame(Request(1)));
    ASSERT_TRUE(WaitForReports(3));
    EXPECT_EQ(LinesWith("checking the game files again (the server asked, size)").size(), 1u);
}

TEST_F(RecheckTest, a_server_request_during_the_session_is_answered_with_one_report) {
    JoinWith(1, {steps::Send(hs::CheckRequest, CheckRequestBody(2))});
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(Reports()[1], "020000000000");
    EXPECT_EQ(LinesWith("the game files still match: ").size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(RecheckTest, a_level_off_session_watches_nothing_and_answers_level_off_with_zeros) {
    JoinWith(0, {steps::Send(hs::CheckRequest, CheckRequestBody(0))});
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(Reports()[1], "000000000000");
    EXPECT_TRUE(LinesWith("(Watcher) watching ").empty());
}

TEST_F(RecheckTest, identical_pending_requests_give_one_report_and_the_33rd_is_refused) {
    // A strict request whose manifest the server never sends keeps the re-check thread busy.
    Core::MutableTimings().manifest_silence_ms = 60000;
    JoinWith(1);
    ASSERT_TRUE(Join::RouteManifestFrame(Request(4, IdOf(0))));
    ASSERT_TRUE(WaitFor([&] { return ReceivedCount(hs::ManifestRequest) == 1; }));

    Join::RouteManifestFrame(Request(1));
    Join::RouteManifestFrame(Request(1));  // the same as the pending one: dropped
    for (int i = 1; i < 32; ++i) Join::RouteManifestFrame(Request(4, IdOf(i)));
    EXPECT_EQ(Reports().size(), 1u);
    Join::RouteManifestFrame(Request(4, IdOf(99)));  // the 33rd different one
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(Reports()[1].substr(0, 4), "0402");
    EXPECT_NE(Reports()[1].find(Hex(testkit::game_wire::Bytes("too many pending requests"))), std::string::npos);
    EXPECT_EQ(LinesWith("The server has 32 game-file checks pending; answering this one as failed").size(), 1u);
    {
        Join::Verification& v = Join::SessionVerification();
        std::lock_guard<std::mutex> lock(v.mutex);
        ASSERT_EQ(v.pending.size(), 32u);
        EXPECT_EQ(v.pending[0].level, Integrity::Level::size);
        EXPECT_EQ(v.pending[1].manifest_id, IdOf(1));
    }
    // The session's end cancels the waiting transfer and sends nothing more.
    Session::Terminate();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(RecheckTest, a_strict_request_naming_a_new_manifest_fetches_it_in_the_session_and_keeps_it) {
    std::vector<testkit::GameStep> after = {steps::Send(hs::CheckRequest, CheckRequestBody(4, game_.manifest_id)),
                                            steps::ExpectBody(hs::ManifestRequest, nullptr)};
    for (const auto& reply : testkit::ManifestInOrder(game_.manifest_bytes, game_.manifest_id, 300))
        after.push_back(steps::Send(reply.id, reply.body));
    JoinWith(1, std::move(after));
    ASSERT_TRUE(WaitForReports(2));
    EXPECT_EQ(Reports()[1].substr(0, 4), "0400");
    EXPECT_TRUE(Logged("received the server's integrity manifest " + game_.manifest_id));
    // The transfer's state message, then the state from before it.
    const auto states = StateMessages();
    std::size_t downloading = states.size();
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i].find("Downloading the server's integrity manifest") != std::string::npos) downloading = i;
    ASSERT_LT(downloading + 1, states.size());
    EXPECT_EQ(states[downloading + 1], states[downloading - 1]);

    // A later strict request with that id uses the kept manifest: nothing more is fetched.
    EXPECT_TRUE(Join::RouteManifestFrame(Request(4, game_.manifest_id)));
    ASSERT_TRUE(WaitForReports(3));
    EXPECT_EQ(ReceivedCount(hs::ManifestRequest), 1u);
}

TEST_F(RecheckTest, a_manifest_frame_nobody_asked_for_is_consumed_and_logged) {
    Packet chunk;
    chunk.category = 1;
    chunk.sub_code = 13;
    chunk.body = testkit::game_wire::ChunkBody(0, 1, "x");
    EXPECT_TRUE(Join::RouteManifestFrame(chunk));
    EXPECT_TRUE(Logged("(Integrity) ignoring a manifest frame nobody asked for"));
    Packet other;
    other.category = 1;
    other.sub_code = 7;
    EXPECT_FALSE(Join::RouteManifestFrame(other));
    other.category = 2;
    other.sub_code = 9;
    EXPECT_FALSE(Join::RouteManifestFrame(other));
}

TEST_F(RecheckTest, a_request_without_a_verifier_is_only_logged) {
    Join::StopRecheckThread(Join::SessionVerification());
    EXPECT_TRUE(Join::RouteManifestFrame(Request(1)));
    EXPECT_TRUE(Logged("The server asked for a game-file check but this session has no verifier; ignoring the request"));
}

}  // namespace

// A run that ends without ending its session first still takes the re-check thread with its
// state: the thread is stopped and joined (a std::thread left joinable would end the process),
// and the part's state is no longer the current one.
TEST(RunVerification, a_recheck_thread_still_running_is_joined_when_its_state_goes) {
    const Join::Verification* owned = nullptr;
    {
        const Core::OwnedPart<Join::Verification> verification;
        Join::Verification& v = Join::SessionVerification();
        owned = &v;
        VerifyAsk ask;
        ask.level = Integrity::Level::off;
        Join::StartRecheckThread(v, ask, nullptr, {});
        std::lock_guard<std::mutex> lock(v.mutex);
        ASSERT_TRUE(v.thread.joinable());
    }
    EXPECT_NE(&Join::SessionVerification(), owned);
}
