// The reference manifest transfer: the chunk rules on a record, and the in-session transfer
// fed by the link's dispatcher while the fetch waits, with its stop, silence and overall bounds.
#include <thread>

#include "session/joins.h"
#include "session/manifest_transfer.h"
#include "session/session_checks.h"
#include "join_fixture.h"
#include "link/server_link.h"
#include "support/link_peers.h"
#include "session/join.h"
#include "session/session.h"
#include "base/run_part.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"
#include "support/command_output.h"

using namespace join_test;
namespace hs = testkit::hs;
namespace steps = testkit::steps;

namespace {

// Takes index and count unchecked, so tests can form impossible chunks such as 3 of 3.
Packet Chunk(std::uint32_t index, std::uint32_t count, std::size_t size, char fill = 'm') {
    Packet p;
    p.category = 1;
    p.sub_code = 13;
    p.body = testkit::game_wire::ChunkBody(index, count, std::string(size, fill));
    return p;
}

Packet End(const std::string& id) {
    Packet p;
    p.category = 1;
    p.sub_code = 14;
    p.body.assign(id.begin(), id.end());
    return p;
}

}  // namespace

TEST(ManifestChunks, a_chunk_may_carry_32768_bytes_and_the_whole_64_mib_but_not_one_byte_more) {
    Join::TransferRecord record;
    Join::ReceiveManifestChunks(record, Chunk(0, 2, 32768));
    EXPECT_EQ(record.error, "");
    Join::ReceiveManifestChunks(record, Chunk(1, 2, 32769));
    EXPECT_EQ(record.error, "a chunk is larger than the protocol allows");

    Join::TransferRecord full;
    // 2048 chunks of 32768 bytes are exactly 67108864 bytes, or 64 MiB. The count is 2049 so that
    // the last chunk has a valid index and its single byte breaks just the size limit.
    const std::uint32_t count = 2049;
    for (std::uint32_t i = 0; i < 2048; ++i) Join::ReceiveManifestChunks(full, Chunk(i, count, 32768));
    EXPECT_EQ(full.error, "");
    EXPECT_EQ(full.bytes.size(), 67108864u);
    Join::ReceiveManifestChunks(full, Chunk(2048, count, 1));
    EXPECT_EQ(full.error, "the manifest is larger than 64 MB");
}

TEST(ManifestChunks, counts_that_make_no_sense_and_late_packets_are_refused) {
    const std::vector<std::pair<Packet, std::string>> rows = {
        {Chunk(3, 3, 1), "chunk 3 of 3 makes no sense"},
        {Chunk(0, 0, 1), "chunk 0 of 0 makes no sense"},
        {End(std::string(64, 'a')), "the server finished the transfer after 0 of 0 chunks"},
        {End("not an id"), "the server finished a transfer of a different manifest"},
    };
    for (const auto& [packet, error] : rows) {
        SCOPED_TRACE(error);
        Join::TransferRecord record;
        // Matches the third row's id, so that row fails on the missing chunks. The fourth row has
        // no chunks either but reports the id, so the id is checked first.
        record.id = std::string(64, 'a');
        Join::ReceiveManifestChunks(record, packet);
        EXPECT_EQ(record.error, error);
        // A failed record takes nothing more.
        Join::ReceiveManifestChunks(record, Chunk(0, 1, 5));
        // Chunk 0 of 1 would fit a fresh record, so the empty buffer shows that the earlier error
        // blocks it.
        EXPECT_TRUE(record.bytes.empty());
    }
}

TEST(ManifestChunks, bytes_that_do_not_hash_to_the_id_are_dropped) {
    const std::string id(64, 'b');
    Join::TransferRecord record;
    record.id = id;
    Join::ReceiveManifestChunks(record, Chunk(0, 1, 3, 'x'));
    Join::ReceiveManifestChunks(record, End(id));
    // The expected digest comes from sha256sum, independent of the code under test. printf adds no
    // newline, so three bytes are hashed, and the first 64 characters are the hex digest.
    const std::string digest = korvat_test::CommandOutput("printf xxx | sha256sum").substr(0, 64);
    EXPECT_EQ(record.error, "the manifest received hashes to " + digest + ", not to " + id);
    EXPECT_TRUE(record.bytes.empty());
    EXPECT_FALSE(record.finished);
}

namespace {

// A join that holds, with the link's dispatcher handing manifest packets to the current
// transfer, as the relay's dispatcher does during a session.
class SessionTransferTest : public JoinTest {
protected:
    // The server link with the join driver, its dispatcher handing manifest packets over.
    SessionBody runner_{[](const std::string& address, std::uint16_t port) {
        korvat_test::ServerLinkPeer link;
        link.run_join = Join::Run;
        link.dispatch = [](Packet&& p) {
            // Other packets are dropped here; these two kinds go to the transfer that Fetch waits
            // on in the test's thread.
            if (p.category == 1 && (p.sub_code == 13 || p.sub_code == 14)) Join::ApplyToCurrentTransfer(p);
        };
        ServerLink::Run(address, port, link);
    }};
    Join::JoinCheckOnly checks_;
    // Declared after runner_ and checks_, which it is built from, so it is destroyed before them.
    Core::OwnedPart<Session::Joins> joins_{runner_, checks_};

    // The handshake, then the server's side of one in-session transfer.
    void JoinWith(std::vector<testkit::GameStep> after) {
        // The replies follow the expected request, so the server sends no chunk before the fetch
        // asks. The script must be added before the join connects.
        auto script = steps::Handshake(Plan(0));
        script.push_back(steps::Expect(hs::ManifestRequest));
        for (auto& s : after) script.push_back(std::move(s));
        server_->AddConnection(script);
        JoinAndWait();
        ASSERT_TRUE(Session::CurrentState().holding.load());
        // The game takes the held join, so the link's receive loop hands the chunks over.
        Session::CurrentState().game_attached = true;
    }
    bool Fetch(const std::atomic<bool>* stop, std::string& bytes, std::string& error) {
        return Join::FetchReferenceManifest(game_.manifest_id, false, stop, bytes, error);
    }
};

}  // namespace

TEST_F(SessionTransferTest, chunks_handed_over_by_the_dispatcher_complete_the_fetch_and_the_interface_comes_back) {
    std::vector<testkit::GameStep> replies;
    for (const auto& r : testkit::ManifestInOrder(game_.manifest_bytes, game_.manifest_id, 100))
        replies.push_back(steps::Send(r.id, r.body));
    JoinWith(std::move(replies));
    // The fetch shows its own download state, so a known one is set first to prove that it is
    // restored.
    UiState::Set(UiState::Done, "playing");
    std::string bytes, error;
    EXPECT_TRUE(Fetch(nullptr, bytes, error)) << error;
    EXPECT_EQ(bytes, game_.manifest_bytes);
    std::string detail;
    EXPECT_EQ(UiState::Get(detail), UiState::Done);
    EXPECT_EQ(detail, "playing");
    // The download state has been replaced by now, so it is looked for among the captured
    // messages.
    bool shown = false;
    for (const auto& m : StateMessages()) shown |= m.find(Join::kDownloadingManifestDetail) != std::string::npos;
    EXPECT_TRUE(shown);
}

TEST_F(SessionTransferTest, a_stop_wakes_a_waiting_transfer_at_once) {
    // One chunk of three arrives and then nothing, so the transfer is still waiting when the stop
    // comes.
    JoinWith({steps::Send(hs::ManifestChunk, testkit::game_wire::ChunkBody(0, 3, "abc")), steps::Silent()});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        WaitFor([&] { return Logged("asking the server for its integrity manifest"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the wake-up, so that the woken fetch finds the flag raised instead of waiting
        // again.
        stop = true;
        Join::WakeManifestTransfer();
    });
    std::string bytes, error;
    EXPECT_FALSE(Fetch(&stop, bytes, error));
    // The thread refers to stop, and destroying a joinable std::thread ends the process, so it is
    // joined before the test returns.
    stopper.join();
    EXPECT_EQ(error, "the session ended during the manifest transfer");
}

TEST_F(SessionTransferTest, silence_and_a_transfer_kept_alive_for_too_long_both_end_it) {
    Core::MutableTimings().manifest_silence_ms = 400;
    Core::MutableTimings().manifest_transfer_total_ms = 1000;
    std::vector<testkit::GameStep> trickle;
    // Chunks come about 150 ms apart, under the 400 ms silence bound, and all 40 would need about
    // 6 s. Roughly seven arrive before the 1000 ms total bound ends the fetch.
    for (std::uint32_t i = 0; i < 40; ++i) {
        trickle.push_back(steps::Send(hs::ManifestChunk, testkit::game_wire::ChunkBody(i, 40, "x")));
        trickle.push_back(steps::Silent(150));
    }
    JoinWith(std::move(trickle));
    std::string bytes, error;
    EXPECT_FALSE(Fetch(nullptr, bytes, error));
    EXPECT_EQ(error, "the manifest transfer did not finish within 1 s");
}

TEST_F(SessionTransferTest, a_server_that_sends_nothing_ends_the_transfer_after_the_silence) {
    // Just the silence bound is shortened, and the error text tells which bound ended the fetch.
    // TearDown resets the timings for the next test.
    Core::MutableTimings().manifest_silence_ms = 300;
    JoinWith({steps::Silent()});
    std::string bytes, error;
    EXPECT_FALSE(Fetch(nullptr, bytes, error));
    EXPECT_EQ(error, "the server sent nothing for 30 s during the manifest transfer");
}
