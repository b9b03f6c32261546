// Content sync inside a real join: the launcher against the game server double (handshake,
// file transfers with their faults, the queue) and the web server double as the delivery
// network. Digests of what lands on disk come from sha256sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "content/mod.h"
#include "content/mod_cache.h"
#include "content/part_file.h"
#include "game/user_folder.h"
#include "platform/file.h"
#include "join/join_fixture.h"
#include "base/end.h"
#include "base/options.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"
#include "support/command_output.h"
#include "testkit/game_files.h"
#include "testkit/web_server.h"

namespace content_test {
namespace {

namespace fs = std::filesystem;
using namespace join_test;
using testkit::FileFault;
using testkit::ServedFile;

// The tool prints the 64 hex digits of the digest first and the file name after them, so the first
// 64 characters are the digest. Using an outside program keeps the check independent of the
// launcher's own hashing.
std::string Sha256sum(const fs::path& file) {
    return korvat_test::CommandOutput("sha256sum " + korvat_test::ShellQuote(file.string())).substr(0, 64);
}

// The content follows from the seed alone, read from offset 0, so two calls for one file give the
// same bytes. Tests use this to place a file, or its first part, on disk and to let the web double
// send the same mod.
std::string Generated(const ServedFile& file) {
    std::string bytes(file.size, '\0');
    testkit::SeededBytes(file.seed, 0, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    return bytes;
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the bytes
// are in place before the join that reads them starts. A file already there is replaced.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds one element of the mod list. The url and protected keys are left out unless set, so an
// empty url gives an entry without the key, not an entry with an empty string.
nlohmann::json Entry(const ServedFile& file, const std::string& url = "", bool is_protected = false) {
    nlohmann::json entry = {{"file_name", file.name},
                            {"file_size", file.size},
                            {"hash", file.sha256()},
                            {"hash_algorithm", "sha256"}};
    if (!url.empty()) entry["url"] = url;
    if (is_protected) entry["protected"] = true;
    return entry;
}

// Get hands out the text through its argument; the state it returns is dropped here. Most tests
// append this text to the holding check, so a join that ended early shows its reason in the
// failure.
std::string Detail() {
    std::string detail;
    UiState::Get(detail);
    return detail;
}

// Gives the position of the first log line that contains the text, or -1 when none does. Comparing
// two positions shows the order of events, but the earlier one must also be checked against -1,
// since a missing line would otherwise count as the earliest.
int LineIndex(const std::string& text) {
    const auto lines = LogLines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// The path comes from the launcher's own CachePath, given just the name and the hash, so the tests
// do not repeat its naming scheme. A partial download lies at this path with ".part" appended,
// which several tests create before the join.
fs::path CachePathOf(const ServedFile& file) {
    ContentSync::Mod mod;
    mod.file_name = file.name;
    mod.hash = file.sha256();
    return ContentSync::CachePath(mod);
}

// Each test describes its mods as ServedFile values, queues one server connection with Serve, runs
// the join and then checks disk, log, UI text and what the server double recorded.
class ContentSyncTest : public JoinTest {
protected:
    // A join that succeeded goes on holding the server, so the session has to end before the base
    // fixture is torn down.
    void TearDown() override {
        Session::Terminate();
        JoinTest::TearDown();
    }

    // One connection: the handshake with this list, then the file transfers.
    std::shared_ptr<testkit::FileServeLog> Serve(const nlohmann::json& list, testkit::FileServePlan plan,
                                                 std::uint8_t flags = 0, bool queue = false) {
        // The tests pass flags 2 for a server that accepts offsets in file requests and 0 for one
        // that does not. The plan is taken by value and moved into the script, so a caller can
        // change its own copy and serve it again.
        auto handshake = Plan(1);
        handshake.mod_list = list.dump();
        handshake.mod_list_flags = flags;
        handshake.queue = queue;
        auto script = testkit::steps::Handshake(handshake);
        // The log is shared between the script step and the test, which may read it while the
        // connection still runs. That is why readers take its mutex.
        auto log = std::make_shared<testkit::FileServeLog>();
        script.push_back(testkit::steps::ServeFiles(std::move(plan), log));
        script.push_back(testkit::steps::Silent());
        server_->AddConnection(script);
        return log;
    }

    fs::path ModsFolder() const { return Game::UserFolder() / "mods" / "multiplayer"; }

    // The launcher sends ModsSynced before it holds, so the double may read it a moment after.
    bool SyncedAtServer(testkit::FileServeLog& served) const {
        // The lock is taken anew for each poll and released between polls, so the double can get
        // in to set the flag.
        return WaitFor([&] {
            std::lock_guard<std::mutex> guard(served.mutex);
            return served.mods_synced;
        });
    }
    // A line the join logs after it has set its terminate flag, which is what JoinAndWait waits for.
    bool LoggedSoon(const std::string& text) const {
        return WaitFor([&] { return Logged(text); });
    }
};

// Eight mods take the different ways a file can arrive: already cached, found in the cache under
// another name, from the delivery network, from the server, protected but cached, and from the
// server after a failed network download. All must end in the same state.
TEST_F(ContentSyncTest, a_mixed_list_ends_with_every_mod_cached_installed_recorded_and_the_server_held) {
    const ServedFile cached{"cached.zip", 3000, 11};
    const ServedFile dropped{"dropped.zip", 4000, 12};
    const ServedFile cdn{"cdn.zip", 700000, 13};
    const ServedFile server_only{"server.zip", 900000, 14};
    const ServedFile kept{"kept.zip", 5000, 15};
    const ServedFile cdn_broken{"cdnbroken.zip", 6000, 16};
    const ServedFile empty_url{"plain.zip", 100, 17};
    const ServedFile second{"second.zip", 300000, 18};
    WriteFile(CachePathOf(cached), Generated(cached));
    // The bytes are those of dropped.zip but the name is not, so the match can come from the hash
    // alone.
    WriteFile(cache() / "My Drop.zip", Generated(dropped));
    WriteFile(CachePathOf(kept), Generated(kept));

    const std::string cdn_bytes = Generated(cdn);
    testkit::WebServer web([&](const testkit::WebRequest& request) {
        // Just this target exists; the entry for cdnbroken.zip points at /missing.zip and gets the
        // 404, which forces its fallback.
        if (request.target == "/cdn.zip") return testkit::ServeBytes(request, cdn_bytes);
        return testkit::WebAnswer::Status(404, "gone");
    });
    // The order here sets the numbers in the log: cached.zip is 1/8, cdn.zip 3/8, server.zip 4/8.
    // Every element is a JSON object, so the braces make an array; lists of one entry elsewhere
    // call json::array, because braces around a single value may copy it instead of wrapping it.
    const nlohmann::json list = {Entry(cached), Entry(dropped), Entry(cdn, web.Url("/cdn.zip")), Entry(server_only),
                                 Entry(kept, "", true), Entry(cdn_broken, web.Url("/missing.zip")),
                                 Entry(empty_url, ""), Entry(second)};
    testkit::FileServePlan plan;
    // These are the four mods the server is expected to send. The cached ones and cdn.zip are left
    // out because no request for them should come.
    plan.files = {server_only, cdn_broken, empty_url, second};
    auto served = Serve(list, plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    EXPECT_TRUE(SyncedAtServer(*served));

    EXPECT_TRUE(Logged("server offers 8 mod(s), checking cache at "));
    EXPECT_TRUE(Logged("cached.zip found in cache (1/8)"));
    // A hand-dropped file is first renamed to carry the first eight digits of its hash, and then
    // adopted for the list entry with that hash. The next two lines check the adoption and that it
    // counts as a cache hit.
    EXPECT_TRUE(Logged("My Drop.zip -> My Drop-" + dropped.sha256().substr(0, 8) + ".zip (hash assigned)"));
    EXPECT_TRUE(Logged("dropped.zip adopted from hand-dropped file in cache (hash verified)"));
    EXPECT_TRUE(Logged("dropped.zip found in cache (adopted) (2/8)"));
    EXPECT_TRUE(Logged("downloading cdn.zip (3/8, 0.7 MB)"));
    EXPECT_TRUE(Logged("3/8: cdn.zip 100% (0.7/0.7 MB)"));
    EXPECT_TRUE(Logged("kept.zip found in cache (5/8)"));
    EXPECT_TRUE(Logged("CDN download of cdnbroken.zip failed, falling back to server"));
    EXPECT_TRUE(Logged("server.zip 100% (0.9/0.9 MB)"));
    EXPECT_TRUE(Logged("all 8 mod(s) synced"));
    EXPECT_TRUE(Logged("handshake complete"));
    EXPECT_TRUE(Logged("mods in place, holding the server until the game attaches"));
    // Progress reaches the UI as state messages. The number 4/8 is the position of server.zip in
    // the list, so files that needed no download are counted too.
    bool downloading_state = false;
    for (const auto& message : StateMessages())
        downloading_state |= message.find("Downloading Resource 4/8: server.zip (") != std::string::npos;
    EXPECT_TRUE(downloading_state);

    // The manifest in the mods folder maps each installed file name to its digest.
    nlohmann::json manifest = nlohmann::json::parse(korvat_test::CommandOutput(
        "cat " + korvat_test::ShellQuote((ModsFolder() / ".korvat-managed.json").string())));
    // Each mod is checked in the cache, in the mods folder and in the manifest, and no partial
    // file may remain. value() gives an empty string for a missing name instead of throwing, so a
    // gap fails one expectation and the loop goes on.
    for (const auto* file : {&cached, &dropped, &cdn, &server_only, &kept, &cdn_broken, &empty_url, &second}) {
        EXPECT_EQ(Sha256sum(CachePathOf(*file)), file->sha256()) << file->name;
        EXPECT_EQ(Sha256sum(ModsFolder() / file->name), file->sha256()) << file->name;
        EXPECT_EQ(manifest.value(file->name, ""), file->sha256()) << file->name;
        EXPECT_FALSE(fs::exists(fs::path(CachePathOf(*file).string() + ".part"))) << file->name;
    }
    // The delivery network's copy was not asked of the server; the broken one was.
    std::lock_guard<std::mutex> guard(served->mutex);
    // count() looks without inserting, whereas operator[] would add an entry of zero for the name.
    EXPECT_EQ(served->transfers.count("cdn.zip"), 0u);
    EXPECT_EQ(served->transfers["cdnbroken.zip"], 1);
    EXPECT_TRUE(server_->Failures().empty());
}

// Two joins in a row: the first loses its connection in the middle of the body and leaves a
// partial file, the second must ask for the rest alone.
TEST_F(ContentSyncTest, a_truncated_body_resumes_at_the_next_join_with_only_the_remainder_sent) {
    // The server closes after 300 * 1024 = 307200 bytes, but the launcher reports and keeps
    // 262144, which is 256 * 1024. The 45056 bytes beyond that are not in the partial file and
    // have to be sent again.
    const ServedFile big{"big.zip", 1048576, 21, FileFault::CloseAfter, 300 * 1024};
    testkit::FileServePlan plan;
    plan.files = {big};
    Serve(nlohmann::json::array({Entry(big)}), plan, 2);
    JoinAndWait();
    // Holding is false before a join succeeds as well, so the terminate flag is needed to tell
    // that this join is over.
    ASSERT_TRUE(WaitFor([] { return !Session::CurrentState().holding.load() && Session::CurrentState().terminate.load(); }));
    EXPECT_TRUE(LoggedSoon("The download of big.zip stopped short: expected 1048576 bytes, got 262144"));
    const fs::path part = CachePathOf(big).string() + ".part";
    // The second join takes its offset from the size of this file, so the size is checked before
    // that join starts.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(part) && fs::file_size(part) == 262144; }));
    // The first join's thread has to be gone before the next one works on the same partial file.
    Session::WaitPrevious();

    // Name, size and seed stay the same, so digest and cache path do too, and the second join
    // finds the partial file of the first.
    ServedFile whole = big;
    whole.fault = FileFault::None;
    plan.files = {whole};
    auto served = Serve(nlohmann::json::array({Entry(whole)}), plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    std::lock_guard<std::mutex> guard(served->mutex);
    // The double records a request with an offset as name@offset. The body that follows must be
    // 1048576 - 262144 = 786432 bytes.
    ASSERT_EQ(served->requests.size(), 1u);
    EXPECT_EQ(served->requests[0], "big.zip@262144");
    EXPECT_EQ(served->body_bytes, 1048576u - 262144u);
    EXPECT_EQ(Sha256sum(CachePathOf(big)), big.sha256());
}

// A digest mismatch earns one more download and no third. The first half damages only the first
// transfer, the second half damages each of them.
TEST_F(ContentSyncTest, one_wrong_hash_downloads_again_and_two_fail_to_verify) {
    {
        const ServedFile once{"once.zip", 200000, 31, FileFault::FlipFirst};
        testkit::FileServePlan plan;
        plan.files = {once};
        auto served = Serve(nlohmann::json::array({Entry(once)}), plan);
        JoinAndWait();
        ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
        EXPECT_TRUE(Logged("once.zip does not match its sha256 after the download"));
        EXPECT_TRUE(Logged("once.zip failed verification, downloading it once more"));
        EXPECT_EQ(Sha256sum(CachePathOf(once)), once.sha256());
        // The successful join is still holding; it is ended and waited for so that the second half
        // starts its own join.
        Session::Terminate();
        Session::WaitPrevious();
    }
    const ServedFile always{"always.zip", 200000, 32, FileFault::FlipAlways};
    testkit::FileServePlan plan;
    plan.files = {always};
    Serve(nlohmann::json::array({Entry(always)}), plan);
    JoinAndWait();
    EXPECT_FALSE(Session::CurrentState().holding.load());
    EXPECT_TRUE(Logged("Mod 'always.zip' failed verification twice, giving up"));
    EXPECT_TRUE(LoggedSoon("connection terminated during the mod download"));
    // A file that never matched its digest must not appear under its cache name, or a later join
    // would find it there as if it were the mod.
    EXPECT_FALSE(fs::exists(CachePathOf(always)));
}

// Six files are more than the four requests allowed at once, so the limit itself becomes visible
// and not just the length of the list.
TEST_F(ContentSyncTest, four_requests_are_outstanding_when_the_server_accepts_offsets) {
    testkit::FileServePlan plan;
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 6; ++i) {
        // Sizes run from 1000 to 1005 and seeds from 40 to 45, so the files differ and an answer
        // stored under the wrong name would show in its digest.
        plan.files.push_back(ServedFile{"m" + std::to_string(i) + ".zip", 1000u + static_cast<unsigned>(i), 40u + static_cast<unsigned>(i)});
        list.push_back(Entry(plan.files.back()));
    }
    plan.gather_ms = 500;
    // Each answer waits from its own request's arrival, so the later requests come in while
    // earlier answers are still due.
    plan.answer_delay_ms = 30;
    auto served = Serve(list, plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    for (const auto& file : plan.files) EXPECT_EQ(Sha256sum(CachePathOf(file)), file.sha256()) << file.name;
    std::lock_guard<std::mutex> guard(served->mutex);
    // The count must be exactly four: fewer would mean that requests wait for answers they need
    // not wait for, more would break the limit. The requests carry no offset because no partial
    // file exists.
    EXPECT_EQ(served->max_outstanding, 4);
    EXPECT_EQ(served->requests, (std::vector<std::string>{"m0.zip", "m1.zip", "m2.zip", "m3.zip", "m4.zip", "m5.zip"}));
}

TEST_F(ContentSyncTest, without_the_resume_flag_requests_go_one_at_a_time_and_carry_no_offset) {
    const ServedFile a{"a.zip", 5000, 51};
    const ServedFile b{"b.zip", 5000, 52};
    // The partial file holds the right first 1000 bytes, so there is something to resume. The
    // request must still read a.zip and not a.zip@1000, because the flags say that the server
    // takes no offsets.
    WriteFile(CachePathOf(a).string() + ".part", Generated(a).substr(0, 1000));
    testkit::FileServePlan plan;
    plan.files = {a, b};
    plan.gather_ms = 300;
    auto served = Serve(nlohmann::json::array({Entry(a), Entry(b)}), plan, 0);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    std::lock_guard<std::mutex> guard(served->mutex);
    EXPECT_EQ(served->max_outstanding, 1);
    EXPECT_EQ(served->requests, (std::vector<std::string>{"a.zip", "b.zip"}));
}

// The queue and the download run side by side: the server reports place 2 of 5 before the files
// and place 1 of 5 once the launcher has said that its mods are ready.
TEST_F(ContentSyncTest, a_queued_join_keeps_its_place_while_it_downloads_then_claims_it) {
    const ServedFile mod{"queued.zip", 400000, 61};
    testkit::FileServePlan plan;
    plan.files = {mod};
    plan.queue_updates_first = {testkit::game_wire::QueueBody(2, 5, "")};
    plan.queue_updates_when_ready = {testkit::game_wire::QueueBody(1, 5, "")};
    auto served = Serve(nlohmann::json::array({Entry(mod)}), plan, 0, true);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    EXPECT_TRUE(SyncedAtServer(*served));
    {
        std::lock_guard<std::mutex> guard(served->mutex);
        // The launcher has to report that it is ready while it is still queued, not after it has
        // been given its place.
        EXPECT_TRUE(served->ready_while_queued);
    }
    EXPECT_TRUE(Logged("mod list received, downloading while the join waits in the queue"));
    EXPECT_TRUE(Logged("mods ready, waiting in the server's queue for a place"));
    EXPECT_TRUE(Logged("The server has a place for you; joining"));
    // The order is read from the log: the download must be complete before the launcher says that
    // it waits with its mods ready. If the second line were missing, its -1 would fail the
    // comparison, as the first position is at least 0.
    const int downloaded = LineIndex("queued.zip 100%");
    const int ready = LineIndex("mods ready, waiting in the server's queue");
    EXPECT_GE(downloaded, 0);
    EXPECT_GT(ready, downloaded);
    bool queue_detail = false;
    for (const auto& message : StateMessages())
        queue_detail |= message.find("Waiting in the join queue: 1 of 5") != std::string::npos;
    EXPECT_TRUE(queue_detail);
}

TEST_F(ContentSyncTest, a_server_that_stops_sending_ends_the_download_after_the_stall_time) {
    // Shortened so that the test does not sit through the normal stall time. It has to be set
    // before the join starts.
    Core::MutableTimings().content_stall_ms = 300;
    // The server sends 100000 of the 600000 bytes and then goes quiet with the connection open, so
    // only the stall time can end the download.
    const ServedFile slow{"stall.zip", 600000, 71, FileFault::StallAfter, 100000};
    testkit::FileServePlan plan;
    plan.files = {slow};
    Serve(nlohmann::json::array({Entry(slow)}), plan);
    JoinAndWait();
    EXPECT_FALSE(Session::CurrentState().holding.load());
    EXPECT_TRUE(LoggedSoon("during the download of stall.zip"));
    EXPECT_TRUE(LoggedSoon("connection terminated during the mod download"));
}

// Each case runs a join of its own with one mod and expects that join's text for the player.
TEST_F(ContentSyncTest, refusals_and_a_protected_mod_missing_from_the_cache_end_the_join_with_their_text) {
    struct Case {
        ServedFile file;
        bool is_protected;
        std::string detail;
    };
    // The last number in the first three cases is the refusal code the server sends, and each code
    // has its own text. The fourth has no fault at all: being marked protected and not being in
    // the cache is enough to end the join.
    const std::vector<Case> cases = {
        {{"prot.zip", 100, 81, FileFault::Refuse, 0, 1}, false, "Server refused prot.zip (protected)"},
        {{"read.zip", 100, 82, FileFault::Refuse, 0, 2}, false, "Server failed to read read.zip"},
        {{"gone.zip", 100, 83, FileFault::Refuse, 0, 9}, false, "Server cannot find gone.zip"},
        {{"hand.zip", 100, 84}, true, "Mod 'hand.zip' is protected: the server does not send it"},
    };
    for (const auto& c : cases) {
        testkit::FileServePlan plan;
        plan.files = {c.file};
        Serve(nlohmann::json::array({Entry(c.file, "", c.is_protected)}), plan);
        JoinAndWait();
        EXPECT_FALSE(Session::CurrentState().holding.load()) << c.file.name;
        // The search covers all state messages, not just the current text, and polls because the
        // message comes from the join's thread.
        EXPECT_TRUE(WaitFor([&] {
            for (const auto& m : StateMessages())
                if (m.find(c.detail) != std::string::npos) return true;
            return false;
        })) << c.detail;
        // The session is ended and its thread waited for before the next case queues its
        // connection and joins.
        Session::Terminate();
        Session::WaitPrevious();
    }
}

// Every way the delivery network can fail falls back to the server, which then sends the file.
TEST_F(ContentSyncTest, every_delivery_network_failure_falls_back_to_the_server) {
    const ServedFile file{"net.zip", 50000, 91};
    const std::string bytes = Generated(file);
    std::string wrong = bytes;
    // One flipped bit leaves the length at 50000, so the digest alone can tell this body from the
    // right one.
    wrong[100] ^= 1;
    struct Case {
        const char* name;
        testkit::WebHandler handler;
    };
    // The list promises 50000 bytes. "too long" sends 50002, "short" 4000, and "reset" announces
    // 50000 but breaks off after 1000. "201" carries the right bytes under a status other than
    // 200, which must still count as a failure.
    const std::vector<Case> cases = {
        {"404", [](const testkit::WebRequest&) { return testkit::WebAnswer::Status(404, "no"); }},
        {"wrong bytes", [wrong](const testkit::WebRequest& r) { return testkit::ServeBytes(r, wrong); }},
        {"too long", [bytes](const testkit::WebRequest& r) { return testkit::ServeBytes(r, bytes + "xx"); }},
        {"short", [bytes](const testkit::WebRequest& r) { return testkit::ServeBytes(r, bytes.substr(0, 4000)); }},
        {"reset", [bytes](const testkit::WebRequest&) {
             return testkit::WebAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + bytes.substr(0, 1000),
                                            testkit::WebAnswer::Ending::Reset);
         }},
        {"201", [bytes](const testkit::WebRequest&) { return testkit::WebAnswer::Status(201, bytes); }},
    };
    for (const auto& c : cases) {
        // The case before this one ended with the file in the cache. Left there, it would be a
        // cache hit and the delivery network would not be asked at all.
        fs::remove(CachePathOf(file));
        testkit::WebServer web(c.handler);
        testkit::FileServePlan plan;
        plan.files = {file};
        auto served = Serve(nlohmann::json::array({Entry(file, web.Url("/net.zip"))}), plan, 2);
        JoinAndWait();
        ASSERT_TRUE(Session::CurrentState().holding.load()) << c.name << ": " << Detail();
        // One transfer shows that the fallback took place and that the server's copy verified at
        // the first try.
        EXPECT_EQ(served->transfers["net.zip"], 1) << c.name;
        EXPECT_EQ(Sha256sum(CachePathOf(file)), file.sha256()) << c.name;
        Session::Terminate();
        Session::WaitPrevious();
    }
}

// The run's end stops a delivery-network download before the session's end follows it (the run
// ends first, then its closer terminates the session). The closer here waits until the join has
// reacted to the run's end alone, so that order is what the join meets every time.
TEST_F(ContentSyncTest, the_runs_end_during_a_delivery_network_download_is_no_failure_to_fall_back_from) {
    const ServedFile file{"stopped.zip", 50000, 93};
    const std::string bytes = Generated(file);
    // Atomic because the handler of the web double sets it while the test's thread polls it.
    std::atomic<bool> asked{false};
    testkit::WebServer web([&](const testkit::WebRequest&) {
        asked = true;
        // The header announces 50000 bytes and 1000 follow before the body stalls, so the download
        // is certain to be unfinished when the run ends.
        return testkit::WebAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + bytes.substr(0, 1000),
                                       testkit::WebAnswer::Ending::Stall);
    });
    testkit::FileServePlan plan;
    plan.files = {file};
    auto served = Serve(nlohmann::json::array({Entry(file, web.Url("/stopped.zip"))}), plan, 2);
    // Joins directly instead of through JoinAndWait, because the test has to act in the middle of
    // the download.
    Session::Join("127.0.0.1", server_->port(), true);
    ASSERT_TRUE(WaitFor([&] { return asked.load(); }));

    // The wait accepts either outcome. A wrong fallback therefore also releases the closer at
    // once, and the expectations below report it.
    Core::SetCloser(Core::Closer::TerminateSession, [this] {
        WaitFor([] { return Logged("connection terminated during the mod download") || Logged("falling back to server"); });
        Session::Terminate();
    });
    Core::End(130, "stopped");
    // The join must be over before the closer and the end state are put back. Both are shared by
    // the whole process and would otherwise carry over into later tests.
    Session::WaitPrevious();
    Core::SetCloser(Core::Closer::TerminateSession, Session::Terminate);
    Core::ResetEndState();

    EXPECT_FALSE(Logged("falling back to server"));
    EXPECT_TRUE(Logged("connection terminated during the mod download"));
    {
        std::lock_guard<std::mutex> guard(served->mutex);
        EXPECT_EQ(served->transfers["stopped.zip"], 0);
    }
    std::string detail;
    // Idle and not an error state: a run that was stopped on purpose shows the player no failure.
    EXPECT_EQ(UiState::Get(detail), UiState::Idle) << detail;
}

TEST_F(ContentSyncTest, a_partial_range_answer_that_starts_elsewhere_is_refused_before_a_byte_is_written) {
    const ServedFile file{"range.zip", 50000, 92};
    const std::string bytes = Generated(file);
    const fs::path part = CachePathOf(file).string() + ".part";
    // These are the true first 1000 bytes of the mod, so the partial file is worth continuing as
    // long as nothing foreign is added to it.
    WriteFile(part, bytes.substr(0, 1000));
    testkit::WebServer web([&](const testkit::WebRequest& r) {
        return testkit::ServeBytes(r, bytes, testkit::RangeMode::WrongContentRange);
    });
    testkit::FileServePlan plan;
    plan.files = {file};
    auto served = Serve(nlohmann::json::array({Entry(file, web.Url("/range.zip"))}), plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    // One request means that the bad answer was not tried again. The range starts at 1000, the
    // size of the partial file.
    ASSERT_EQ(web.RequestCount(), 1u);
    EXPECT_EQ(web.Requests()[0].Header("Range"), "bytes=1000-");
    EXPECT_TRUE(Logged("CDN download of range.zip failed, falling back to server"));
    // The server continued the untouched partial file.
    std::lock_guard<std::mutex> guard(served->mutex);
    // An offset of 1000 proves that the refused answer added nothing: a single byte written would
    // have moved it.
    EXPECT_EQ(served->requests, (std::vector<std::string>{"range.zip@1000"}));
    EXPECT_EQ(Sha256sum(CachePathOf(file)), file.sha256());
}

// What the server announces in FileBegin must fit the request and the mod list; anything else
// ends the join with its own text before a byte of a body is read.
TEST_F(ContentSyncTest, file_begin_flags_and_announcements_that_do_not_fit_end_the_join_with_their_text) {
    const std::string corrupted = "Received corrupted download confirmation, aborting download.";
    const std::string encrypted =
        "This server sends its mods encrypted, which this launcher no longer reads. The server needs an update, or "
        "[Content] Encrypt turned off.";
    const std::string mismatch = "Download announcement does not match the mod list, aborting download.";
    // An empty debug text means that the row has no log line to check.
    struct Row {
        const char* name;
        ServedFile file;
        bool partial_first;  // a partial file of 1000 bytes lies beside the cache path
        std::string detail;
        std::string debug;
    };
    // The seed goes into the name, so each row has its own cache path and finds nothing left by
    // the row before it.
    const auto with_flags = [](std::uint64_t seed, std::uint8_t flags) {
        ServedFile f{"flags" + std::to_string(seed) + ".zip", 5000, seed, FileFault::BadFlags};
        f.begin_flags = flags;
        return f;
    };
    // Bit 0x01 stands for encrypted and 0x02 for partial; the other bits used here are reserved.
    // So 0x82 is a reserved bit plus partial and reads as corrupted, while 0x03 is encrypted plus
    // partial and gives the encrypted text. In the last row the launcher asks from 1000 and is
    // answered from 0.
    const std::vector<Row> rows = {
        {"a reserved bit", with_flags(101, 0x04), false, corrupted, ""},
        {"reserved bits beside the partial bit", with_flags(102, 0x82), false, corrupted, ""},
        {"the encrypted bit alone", with_flags(103, 0x01), false, encrypted, ""},
        {"encrypted and partial: the encrypted text wins", with_flags(104, 0x03), false, encrypted, ""},
        {"a partial answer from another offset", {"elsewhere.zip", 5000, 105, FileFault::PartialElsewhere}, true, mismatch,
         "FileBegin (partial) for elsewhere.zip says offset=0 size=5000"},
    };
    for (const auto& row : rows) {
        // Adds the row's name to every failure inside the loop body.
        SCOPED_TRACE(row.name);
        if (row.partial_first) WriteFile(CachePathOf(row.file).string() + ".part", Generated(row.file).substr(0, 1000));
        testkit::FileServePlan plan;
        plan.files = {row.file};
        auto served = Serve(nlohmann::json::array({Entry(row.file)}), plan, 2);
        JoinAndWait();
        EXPECT_FALSE(Session::CurrentState().holding.load());
        // The whole text must match, and it is polled because the join's thread sets it.
        EXPECT_TRUE(WaitFor([&] { return Detail() == row.detail; })) << Detail();
        if (!row.debug.empty()) {
            EXPECT_TRUE(Logged(row.debug));
        }
        EXPECT_FALSE(fs::exists(CachePathOf(row.file)));
        {
            std::lock_guard<std::mutex> guard(served->mutex);
            if (row.partial_first) {
                // Confirms that the launcher did ask from 1000, without which an answer from 0
                // would not be a mismatch.
                EXPECT_EQ(served->requests, std::vector<std::string>{row.file.name + "@1000"});
            }
        }
        Session::Terminate();
        Session::WaitPrevious();
    }
}

// A server that ignores the offset sends the whole file: the launcher starts the file and its
// digest over, so the bytes of the partial file (here not even the mod's) leave no trace.
TEST_F(ContentSyncTest, a_whole_file_answer_to_an_offset_request_starts_over_with_a_fresh_digest) {
    const ServedFile file{"whole.zip", 300000, 111, FileFault::IgnoreOffset};
    // The x bytes are not the start of the mod. If they stayed in the file, or in the running
    // digest, the result would not verify.
    WriteFile(CachePathOf(file).string() + ".part", std::string(1000, 'x'));
    testkit::FileServePlan plan;
    plan.files = {file};
    auto served = Serve(nlohmann::json::array({Entry(file)}), plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    EXPECT_EQ(Sha256sum(CachePathOf(file)), file.sha256());
    // A second download could hide a digest that was not reset. No mismatch line and a single
    // transfer show that the first attempt was already right.
    EXPECT_FALSE(Logged("does not match its sha256"));
    std::lock_guard<std::mutex> guard(served->mutex);
    EXPECT_EQ(served->requests, std::vector<std::string>{"whole.zip@1000"});
    EXPECT_EQ(served->transfers["whole.zip"], 1);
}

// The session refusal can come in place of any answer, also after earlier files were sent.
TEST_F(ContentSyncTest, a_session_refusal_between_downloads_ends_the_join_as_refused_with_the_servers_reason) {
    const ServedFile first{"first.zip", 200000, 121};
    ServedFile second{"second.zip", 5000, 122, FileFault::RefuseSession};
    // This text must reach the player unchanged, both as the session's reason and as the UI
    // detail.
    second.refusal_text = "the server restarts now";
    const ServedFile third{"third.zip", 5000, 123};
    testkit::FileServePlan plan;
    plan.files = {first, second, third};
    Serve(nlohmann::json::array({Entry(first), Entry(second), Entry(third)}), plan, 2);
    JoinAndWait();
    EXPECT_FALSE(Session::CurrentState().holding.load());
    // The end kind tells a refusal by the server apart from a failed download. It is set on the
    // join's thread, hence the wait.
    EXPECT_TRUE(WaitFor([] { return Session::CurrentState().end_kind.load() == Session::EndKind::Refused; }));
    EXPECT_EQ(Session::Reason(), "the server restarts now");
    EXPECT_EQ(Detail(), "the server restarts now");
    // What was complete before the refusal stays in the cache, so a later join does not need to
    // fetch it again.
    EXPECT_EQ(Sha256sum(CachePathOf(first)), first.sha256());
    EXPECT_FALSE(fs::exists(CachePathOf(second)));
    EXPECT_FALSE(fs::exists(CachePathOf(third)));
}

// A disk that fails in the middle of a body: the receiver still reads the whole announced body,
// so the next file's FileBegin is where it expects it, and the failed file comes once more.
TEST_F(ContentSyncTest, a_write_failure_drains_the_rest_of_the_body_and_the_file_is_fetched_again) {
    const ServedFile broken{"broken.zip", 1048576, 131};
    const ServedFile next{"next.zip", 700000, 132};
    const fs::path broken_part = CachePathOf(broken).string() + ".part";
    // Counts writes to this one partial file.
    std::atomic<int> writes{0};
    // The order of the conditions matters: the counter goes up only for a write to the partial
    // file of broken.zip, so writes of next.zip do not shift it. The repeated download counts on
    // from there and cannot reach 2 again.
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& path) {
        // The second block of the first transfer fails; every later write goes through.
        if (op == platform::FileOp::Write && path == broken_part && ++writes == 2) return EIO;
        return 0;
    });
    testkit::FileServePlan plan;
    plan.files = {broken, next};
    auto served = Serve(nlohmann::json::array({Entry(broken), Entry(next)}), plan, 2);
    JoinAndWait();
    // The hook refers to local variables, so it is removed before the first ASSERT that could
    // leave the test early.
    platform::SetFaultHook({});
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    // u8string gives char8_t text, which does not convert to std::string by itself, so it is
    // copied character by character. The message names the final cache path, not the partial file.
    const std::u8string cache_text = CachePathOf(broken).u8string();
    EXPECT_TRUE(Logged("Could not write " + std::string(cache_text.begin(), cache_text.end()) + " completely"));
    EXPECT_TRUE(Logged("broken.zip failed verification, downloading it once more"));
    EXPECT_EQ(Sha256sum(CachePathOf(broken)), broken.sha256());
    EXPECT_EQ(Sha256sum(CachePathOf(next)), next.sha256());
    std::lock_guard<std::mutex> guard(served->mutex);
    // Two transfers for the failed file and one for the next: the rest of the broken body was not
    // mistaken for the start of next.zip.
    EXPECT_EQ(served->transfers["broken.zip"], 2);
    EXPECT_EQ(served->transfers["next.zip"], 1);
}

// A delivery network that honours the range continues the partial file: the first 1000 bytes
// are the ones already on disk, hashed into the digest before the rest arrives.
TEST_F(ContentSyncTest, a_partial_answer_of_the_delivery_network_completes_the_partial_file) {
    const ServedFile file{"resume.zip", 50000, 141};
    const std::string bytes = Generated(file);
    WriteFile(CachePathOf(file).string() + ".part", bytes.substr(0, 1000));
    std::atomic<int> partial_answers{0};
    testkit::WebServer web([&](const testkit::WebRequest& r) {
        // Counts the requests that ask for a range, here the one that continues the partial file.
        if (!r.Header("Range").empty()) ++partial_answers;
        return testkit::ServeBytes(r, bytes);
    });
    testkit::FileServePlan plan;
    plan.files = {file};
    auto served = Serve(nlohmann::json::array({Entry(file, web.Url("/resume.zip"))}), plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    ASSERT_EQ(web.RequestCount(), 1u);
    EXPECT_EQ(web.Requests()[0].Header("Range"), "bytes=1000-");
    EXPECT_EQ(partial_answers.load(), 1);
    EXPECT_EQ(Sha256sum(CachePathOf(file)), file.sha256());
    // Without a fallback the file can only have come from the 1000 bytes on disk and the network's
    // answer. The server's count of zero confirms it.
    EXPECT_FALSE(Logged("falling back to server"));
    std::lock_guard<std::mutex> guard(served->mutex);
    EXPECT_EQ(served->transfers["resume.zip"], 0);
}

// A network that answers the range with the whole file (200) starts the file and the digest
// over; the partial file's bytes (not the mod's here) must not count.
TEST_F(ContentSyncTest, a_whole_answer_of_the_delivery_network_to_a_range_starts_over_from_zero) {
    const ServedFile file{"restart.zip", 50000, 151};
    const std::string bytes = Generated(file);
    // Filler instead of the mod's first bytes: if it were kept or hashed, the digest would fail
    // and the launcher would turn to the server.
    WriteFile(CachePathOf(file).string() + ".part", std::string(1000, 'x'));
    testkit::WebServer web([&](const testkit::WebRequest& r) { return testkit::ServeBytes(r, bytes, testkit::RangeMode::Ignore); });
    testkit::FileServePlan plan;
    plan.files = {file};
    auto served = Serve(nlohmann::json::array({Entry(file, web.Url("/restart.zip"))}), plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    ASSERT_EQ(web.RequestCount(), 1u);
    EXPECT_EQ(web.Requests()[0].Header("Range"), "bytes=1000-");
    EXPECT_EQ(Sha256sum(CachePathOf(file)), file.sha256());
    EXPECT_FALSE(Logged("falling back to server"));
    std::lock_guard<std::mutex> guard(served->mutex);
    EXPECT_EQ(served->transfers["restart.zip"], 0);
}

// While the delivery network sends, the idle server link hears a Ping at every keep-alive
// interval, so that the server does not drop the join as silent.
TEST_F(ContentSyncTest, a_long_delivery_network_download_keeps_the_server_link_alive_with_pings) {
    // Shortened so that several keep-alive intervals fit into one download of about a second.
    Core::MutableTimings().content_keepalive_ms = 100;
    const ServedFile file{"long.zip", 60000, 161};
    const std::string bytes = Generated(file);
    testkit::WebServer web([&](const testkit::WebRequest&) {
        // Pieces of 1000 bytes every 20 ms make 60 pieces and about 1.2 s, which is some twelve
        // intervals of 100 ms. Asking for at least three Pings below leaves room for a slow
        // machine.
        return testkit::WebAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n").Trickle(bytes, 1000, 20);
    });
    testkit::FileServePlan plan;
    plan.files = {file};
    Serve(nlohmann::json::array({Entry(file, web.Url("/long.zip"))}), plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    EXPECT_EQ(Sha256sum(CachePathOf(file)), file.sha256());
    // The hold's own keep-alive comes only after its 15 s; every Ping so far rode on the blocks.
    EXPECT_GE(ReceivedCount(testkit::hs::Ping), 3u);
}

// A body that trickles keeps each read short: the rate floor over a window abandons it for the
// server, with a line that says why.
TEST_F(ContentSyncTest, a_delivery_network_body_below_the_rate_floor_is_abandoned_for_the_server) {
    // The floor is 100000 bytes per second, measured over a window of 1000 ms. The log line
    // checked below repeats both values, the window as 1 s.
    Core::MutableTimings().cdn_min_bytes_per_s = 100000;
    Core::MutableTimings().cdn_slow_window_ms = 1000;
    const ServedFile file{"trickle.zip", 50000, 181};
    const std::string bytes = Generated(file);
    std::string chunked;
    // Builds the chunked body by hand: each chunk is its length in hex, a line break, the bytes
    // and another line break. 1000 bytes become the header 3e8, and 50000 bytes make 50 chunks.
    // The minimum keeps the last header right if the size were no multiple of 1000.
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", std::min<std::size_t>(1000, bytes.size() - at));
        chunked += size + bytes.substr(at, 1000) + "\r\n";
    }
    // The chunk of length zero ends the body, so the answer is complete and valid; its slowness is
    // the one thing wrong with it.
    chunked += "0\r\n\r\n";
    // About 5 KB a second however fast the machine is: far below the floor.
    testkit::WebServer web([&](const testkit::WebRequest&) {
        // 100 bytes every 20 ms would need about 10 s for the whole file, so the window of one
        // second closes long before the body ends.
        return testkit::WebAnswer::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").Trickle(chunked, 100, 20);
    });
    testkit::FileServePlan plan;
    plan.files = {file};
    auto served = Serve(nlohmann::json::array({Entry(file, web.Url("/trickle.zip"))}), plan, 2);
    JoinAndWait();
    ASSERT_TRUE(Session::CurrentState().holding.load()) << Detail();
    EXPECT_TRUE(Logged("CDN download of trickle.zip is slower than 100000 bytes/s over 1 s, falling back to server"));
    EXPECT_EQ(Sha256sum(CachePathOf(file)), file.sha256());
    std::lock_guard<std::mutex> guard(served->mutex);
    EXPECT_EQ(served->transfers["trickle.zip"], 1);
}

// An error deep in content sync (here the cache folder that cannot be listed) ends the join with
// its text for the player, on the join's own thread, instead of escaping it.
TEST_F(ContentSyncTest, an_error_inside_content_sync_ends_the_join_as_the_join_failed) {
    const ServedFile file{"listed.zip", 5000, 171};
    // The folder has to exist so that the injected error, and not a missing folder, is what the
    // listing meets.
    fs::create_directories(cache());
    const fs::path folder = cache();
    // Fails just the listing of the cache folder; returning 0 lets every other file operation go
    // ahead.
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& path) {
        return op == platform::FileOp::List && path == folder ? EACCES : 0;
    });
    testkit::FileServePlan plan;
    plan.files = {file};
    Serve(nlohmann::json::array({Entry(file)}), plan, 2);
    JoinAndWait();
    // The hook is removed only after the join's thread has finished, so the thread cannot run on
    // without the fault.
    Session::WaitPrevious();
    platform::SetFaultHook({});
    EXPECT_FALSE(Session::CurrentState().holding.load());
    EXPECT_TRUE(Session::CurrentState().terminate.load());
    // rfind with position 0 can match only at the very start, so this checks that the text begins
    // with these words; details of the error may follow them.
    EXPECT_EQ(Detail().rfind("The join failed: cannot list the cache folder", 0), 0u) << Detail();
    EXPECT_TRUE(Logged("The join failed: cannot list the cache folder"));
}

}  // namespace
}  // namespace content_test
