// Content sync in whole runs: korvat-testkit-launcher with --no-launch in a child process with a
// time limit, against the game server double (files over the link) and the web double as the
// delivery network. What lands on disk is checked with sha256sum.
#include <gtest/gtest.h>


#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testkit/child_process.h"
#include "support/command_output.h"
#include "testkit/session_rig.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace steps = testkit::steps;
namespace hs = testkit::hs;
using korvat_test::RigMod;
using testkit::ServedFile;

// Two tests share one fixture, which gives each a fresh folder and a rig holding the server
// doubles, cache and mods folder. Each test fills the cache, sets the mod list, queues the
// server's script for one connection and only then starts the launcher, so that the doubles are
// ready when it connects. The child's output serves as the clock: a test waits for a log line, a
// state message or a file, then acts or compares. The first test follows one join through to the
// game attaching, and the second interrupts a new run in each of six phases.
constexpr int kLimitMs = 30000;

// The tool prints 64 hex digits, then the file name, so the cut keeps the digest alone. If it
// prints nothing, the result is empty and the comparison with the expected digest fails.
std::string Sha256sum(const fs::path& file) {
    return korvat_test::CommandOutput("sha256sum " + korvat_test::ShellQuote(file.string())).substr(0, 64);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The state message of the loading state with this detail, as the run prints it.
std::string Loading(const std::string& detail) { return "{\"state\":\"loading\",\"detail\":\"" + detail + "\"}"; }

// Names in a str16 list: u16 count, then each a u16 length and its bytes.
std::vector<std::string> Str16List(const std::vector<std::uint8_t>& body) {
    std::vector<std::string> names;
    if (body.size() < 2) return names;
    const std::size_t count = testkit::client_wire::LoadU16(body.data());
    std::size_t at = 2;
    for (std::size_t i = 0; i < count && at + 2 <= body.size(); ++i) {
        const std::size_t length = testkit::client_wire::LoadU16(body.data() + at);
        at += 2;
        // The length comes from the message itself, so it has to be checked against the remaining
        // bytes before the iterators are formed.
        if (at + length > body.size()) break;
        names.emplace_back(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + length));
        at += length;
    }
    return names;
}

// The condition is tested before the deadline, so it is evaluated at least once, even with a
// timeout of 0. It runs on the calling thread about every 5 ms and must be cheap to repeat.
bool PollUntil(const std::function<bool()>& condition, int timeout_ms = kLimitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Frames of this id the server read after the first frame of `after`.
std::size_t FramesAfter(const testkit::GameServer& server, std::uint16_t after, std::uint16_t id) {
    std::size_t count = 0;
    bool seen = false;
    for (const auto& frame : server.Received()) {
        // Counting comes before the flag is set, so the first `after` frame is not counted itself,
        // even when both ids are the same. For Ping, ModsSynced, Ping, Ping the result is 2.
        if (seen && frame.id() == id) ++count;
        seen = seen || frame.id() == after;
    }
    return count;
}

class ContentSession : public ::testing::Test {
protected:
    // Declared before the rig, which is built from its path. Members are destroyed in reverse
    // order, so the folder outlives the rig that works in it.
    korvat_test::TempFolder temp_;
    korvat_test::SessionRig rig_{temp_.path()};
};

TEST_F(ContentSession, eight_mixed_mods_are_cached_installed_and_recorded_then_the_server_is_held_until_the_game_attaches) {
    const ServedFile cached{"cached.zip", 3000, 11};
    const ServedFile dropped{"dropped.zip", 4000, 12};    // hand-dropped under its own name
    const ServedFile adopted{"adopted.zip", 5000, 13};    // hand-dropped under another name
    const ServedFile cdn{"cdn.zip", 700000, 14};          // only on the delivery network
    const ServedFile server_only{"server.zip", 900000, 15};
    const ServedFile kept{"kept.zip", 6000, 16};          // protected, already in the cache
    const ServedFile fallback{"fallback.zip", 7000, 17};  // its delivery-network copy is gone
    const ServedFile second{"second.zip", 300000, 18};
    // PutInCache stores a file where the launcher looks for it, while DropInCache uses a plain
    // name as a user would. The second kind has to be recognised and renamed before it counts as
    // cached.
    rig_.PutInCache(cached);
    rig_.DropInCache(dropped, "dropped.zip");
    rig_.DropInCache(adopted, "My Copy.zip");
    rig_.PutInCache(kept);
    // The order of this list fixes the numbers n/8 in the log and the state output, and the order
    // of installation and of the names told to the game.
    rig_.SetMods({{.file = cached, .on_link = false},
                  {.file = dropped, .on_link = false},
                  {.file = adopted, .on_link = false},
                  {.file = cdn, .on_link = false, .on_web = true},
                  {.file = server_only},
                  {.file = kept, .on_link = false, .is_protected = true},
                  {.file = fallback, .on_web = true, .web_missing = true},
                  {.file = second}});
    auto script = rig_.JoinSteps();
    script.push_back(korvat_test::SessionRig::Listen());
    rig_.server().AddConnection(script);

    korvat_test::ChildProcess run;
    // The keep-alive interval is set to 200 ms so that the two pings awaited below arrive soon
    // after the hold begins.
    ASSERT_TRUE(run.Start(rig_.Launcher(), rig_.Arguments(rig_.ServerText(), true, {"join_hold_keepalive_ms=200"})));
    // The hold starts after the downloads and the installation, so once this line shows, the log,
    // the cache and the mods folder can be examined while the run is still alive.
    ASSERT_TRUE(run.WaitForStderr("mods in place, holding the server until the game attaches", kLimitMs))
        << run.Stderr();
    // Keep-alives while the join holds the server.
    EXPECT_TRUE(PollUntil([&] { return FramesAfter(rig_.server(), hs::ModsSynced, hs::Ping) >= 2; })) << run.Stderr();
    EXPECT_TRUE(rig_.files()->mods_synced);

    const std::string log = run.Stderr();
    // The first eight digits of the digest, which the launcher puts between a file's stem and its
    // extension when it renames a hand-dropped file.
    const auto h8 = [](const ServedFile& f) { return f.sha256().substr(0, 8); };
    // Sizes are matched as rounded for display: 700000 bytes show as 0.7 MB and the 7000 bytes of
    // fallback.zip as 0.0 MB.
    for (const std::string& line : std::vector<std::string>{
             "mod list received, starting content sync - the join itself is done",
             "server offers 8 mod(s), checking cache at " + rig_.cache().string(),
             "cached.zip found in cache (1/8)",
             "dropped.zip -> dropped-" + h8(dropped) + ".zip (hash assigned)",
             "dropped.zip found in cache (2/8)",
             "My Copy.zip -> My Copy-" + h8(adopted) + ".zip (hash assigned)",
             "adopted.zip adopted from hand-dropped file in cache (hash verified)",
             "adopted.zip found in cache (adopted) (3/8)",
             "downloading cdn.zip (4/8, 0.7 MB)",
             "4/8: cdn.zip 100% (0.7/0.7 MB)",
             "downloading server.zip (5/8, 0.9 MB)",
             "server.zip 100% (0.9/0.9 MB)",
             "kept.zip found in cache (6/8)",
             "downloading fallback.zip (7/8, 0.0 MB)",
             "CDN download of fallback.zip failed, falling back to server",
             "downloading second.zip (8/8, 0.3 MB)",
             "all 8 mod(s) synced",
             "handshake complete",
         })
        EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;

    const std::string states = run.Stdout();
    for (const auto& progress : {"Downloading Resource 4/8: cdn.zip (", "Downloading Resource 5/8: server.zip (",
                                 "Downloading Resource 8/8: second.zip ("})
        EXPECT_TRUE(Contains(states, std::string("{\"state\":\"loading\",\"detail\":\"") + progress)) << progress;
    std::size_t last = 0;
    int index = 1;
    for (const auto* file : {&cached, &dropped, &adopted, &cdn, &server_only, &kept, &fallback, &second}) {
        // The index advances with the list, so this looks for 1/8 with cached.zip up to 8/8 with
        // second.zip. Each position must lie beyond the previous one, which proves the order and
        // not just the presence.
        const auto at = states.find(Loading("Loading Resource " + std::to_string(index++) + "/8: " + file->name));
        ASSERT_NE(at, std::string::npos) << file->name << "\n" << states;
        EXPECT_GT(at, last) << "installed in list order: " << file->name;
        last = at;
    }
    // The last download message is compared with the first installation message. The search is
    // case-sensitive, so the "loading" inside "Downloading" is not mistaken for "Loading".
    EXPECT_LT(states.rfind("Downloading Resource"), states.find("Loading Resource")) << "every download before installing";

    // The cache, the mods folder and the manifest, against sha256sum.
    std::map<std::string, std::string> expected_manifest;
    for (const auto* file : {&cached, &dropped, &adopted, &cdn, &server_only, &kept, &fallback, &second}) {
        EXPECT_EQ(Sha256sum(rig_.CachePathOf(*file)), file->sha256()) << file->name;
        EXPECT_EQ(Sha256sum(rig_.mods_folder() / file->name), file->sha256()) << file->name;
        // A partial file belongs to an unfinished download; a completed one must leave only the
        // final cache file.
        EXPECT_FALSE(fs::exists(rig_.CachePathOf(*file).string() + ".part")) << file->name;
        expected_manifest[file->name] = file->sha256();
    }
    // The hand-dropped files were renamed, not copied, so their former names are gone from the
    // cache.
    EXPECT_FALSE(fs::exists(rig_.cache() / "dropped.zip"));
    EXPECT_FALSE(fs::exists(rig_.cache() / "My Copy.zip"));
    EXPECT_EQ(korvat_test::CommandOutput("cat " + korvat_test::ShellQuote((rig_.mods_folder() / ".korvat-managed.json").string())),
              nlohmann::json(expected_manifest).dump())
        << "one compact line, keys in order";
    // Each comparison adds 0 or 1. The manifest lies in the same folder but ends in .json, so it
    // is not counted and exactly the eight mods remain.
    std::size_t in_mods_folder = 0;
    for (const auto& entry : fs::directory_iterator(rig_.mods_folder())) in_mods_folder += entry.path().extension() == ".zip";
    EXPECT_EQ(in_mods_folder, 8u);

    // Who sent what: the delivery network's copy never came over the link; the protected and
    // cached ones from nowhere.
    {
        // The map is shared with the server double, so it is read under the mutex that comes with
        // it.
        std::lock_guard<std::mutex> guard(rig_.files()->mutex);
        const auto& transfers = rig_.files()->transfers;
        EXPECT_EQ(transfers, (std::map<std::string, int>{{"fallback.zip", 1}, {"second.zip", 1}, {"server.zip", 1}}));
    }
    std::vector<std::string> asked;
    for (const auto& request : rig_.web().Requests()) asked.push_back(request.target);
    // fallback.zip appears both here and among the link transfers: it was asked for once on the
    // web, failed there, and then came from the server. The two orders differ because this list
    // keeps the order of requests while the map sorts by name.
    EXPECT_EQ(asked, (std::vector<std::string>{"/mods/cdn.zip", "/mods/fallback.zip"}));

    // The game attaches: the hold ends and the game learns its server and the mods.
    testkit::LoopbackClient command;
    ASSERT_TRUE(rig_.ConnectCommand(command));
    EXPECT_TRUE(run.WaitForStderr("the game attached, finishing the join to " + rig_.ServerText(), kLimitMs))
        << run.Stderr();
    testkit::ClientFrame names;
    ASSERT_TRUE(command.ReadUntil(names, 7, 13)) << command.Transcript();
    EXPECT_EQ(Str16List(names.body), (std::vector<std::string>{"cached.zip", "dropped.zip", "adopted.zip", "cdn.zip",
                                                               "server.zip", "kept.zip", "fallback.zip", "second.zip"}));
    run.Signal(platform::ProcessSignal::Interrupt);
    // 130 is the customary exit code for an interrupt, 128 plus signal number 2.
    EXPECT_EQ(run.Wait(kLimitMs), 130) << run.Stderr();
    EXPECT_TRUE(rig_.server().Failures().empty());
}

TEST_F(ContentSession, a_stop_in_each_phase_of_the_join_ends_the_run_with_130) {
    // Both large downloads are slowed so that the stop lands in the middle. This one has 8 MiB at
    // 1 MiB per second, about 8 s; the web one goes in 512 pieces of 16384 bytes at 20 ms each,
    // about 10 s.
    const ServedFile slow_link{"slowlink.zip", 8 << 20, 31};
    const ServedFile slow_web{"slowweb.zip", 8 << 20, 32};
    const ServedFile small{"small.zip", 4000, 33};  // in the cache: the queued join needs no file
    // Its cache copy is a sparse file of zeros; the digest is sha256sum's of 256 MiB of zeros.
    const RigMod large{.file = {"large.zip", 256ull << 20, 34},
                       .on_link = false,
                       .sha256 = "a6d72ac7690f53be6ae46ba88506bd97302a093f7108472bd9efc3cefda06484"};
    // How the server goes on after the launcher's Identity.
    enum class Server { Silent, QueuedForever, Serving };
    struct Row {
        std::string name;
        std::vector<RigMod> mods;
        testkit::FileServePlan link;
        Server server = Server::Serving;
        std::string log_marker;  // the stop comes once the log shows this ...
        std::string state_marker;  // ... or the state output this
        std::function<bool()> reached;  // ... or this holds
        std::string logged_after;  // what the stop leaves in the log
        fs::path partial;          // a partial file kept for a later resume
    };
    testkit::FileServePlan throttled;
    throttled.bytes_per_second = 1 << 20;
    // True while a temporary copy lies in the mods folder. It serves as the marker of the
    // installation row and, after the last row, as the check for leftovers. The folder is tested
    // first because iterating over a missing one throws.
    const auto installing = [&] {
        if (!fs::is_directory(rig_.mods_folder())) return false;
        for (const auto& entry : fs::directory_iterator(rig_.mods_folder()))
            if (Contains(entry.path().filename().string(), ".korvat-tmp-")) return true;
        return false;
    };
    const std::vector<Row> rows = {
        {"the handshake", {}, {}, Server::Silent, "handshake: waiting for the server's Welcome", "", nullptr, "", {}},
        {"a server download", {{.file = slow_link}}, throttled, Server::Serving, "", "Downloading Resource 1/1: slowlink.zip (",
         nullptr, "connection terminated during the mod download", rig_.CachePathOf(slow_link).string() + ".part"},
        {"a delivery-network download",
         {{.file = slow_web, .on_link = false, .on_web = true, .web_piece = 16384, .web_piece_ms = 20}}, {}, Server::Serving, "",
         "Downloading Resource 1/1: slowweb.zip (", nullptr, "connection terminated during the mod download",
         rig_.CachePathOf(slow_web).string() + ".part"},
        {"the queue wait", {{.file = small}}, {}, Server::QueuedForever, "mods ready, waiting in the server's queue for a place", "",
         nullptr, "", {}},
        {"the installation", {large}, {}, Server::Serving, "", "", installing,
         "installation of large.zip stopped: the session is ending", {}},
        {"the hold", {{.file = small}}, {}, Server::Serving, "mods in place, holding the server until the game attaches", "",
         nullptr, "", {}},
    };
    rig_.PutInCache(small);
    // truncate sets the length without writing data, so the 256 MiB file appears at once. It is
    // placed under the name and digest of the mod, where the launcher finds it as cached.
    korvat_test::CommandOutput("truncate -s " + std::to_string(large.file.size) + " " +
                               korvat_test::ShellQuote(rig_.CachePathOf(large.file.name, large.sha256).string()));
    // The rows share one rig, cache and mods folder, so what an earlier run left there is present
    // for the later ones. The mod list, the connection script and the child process are new for
    // each row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rig_.SetMods(row.mods, row.link);
        // This start alone serves the silent server: it reads Hello and Identity and never answers
        // with a Welcome. The other two kinds replace it entirely.
        std::vector<testkit::GameStep> script = {steps::Expect(hs::Hello), steps::Expect(hs::Identity)};
        if (row.server == Server::QueuedForever) {
            auto plan = rig_.Plan();
            plan.queue = true;
            script = steps::Handshake(plan);  // and the place is never granted
        } else if (row.server == Server::Serving) {
            script = rig_.JoinSteps();
        }
        script.push_back(korvat_test::SessionRig::Listen());
        rig_.server().AddConnection(script);
        korvat_test::ChildProcess run;
        ASSERT_TRUE(run.Start(rig_.Launcher(), rig_.Arguments(rig_.ServerText(), true)));
        bool reached = false;
        // One marker decides, in this order: log, state output, then the polled condition. Only
        // the installation row has neither text and so relies on polling for its temporary file.
        if (!row.log_marker.empty()) reached = run.WaitForStderr(row.log_marker, kLimitMs);
        else if (!row.state_marker.empty()) reached = run.WaitForStdout(row.state_marker, kLimitMs);
        else reached = PollUntil(row.reached);
        ASSERT_TRUE(reached) << run.Stderr();
        run.Signal(platform::ProcessSignal::Interrupt);
        EXPECT_EQ(run.Wait(kLimitMs), 130) << run.Stderr();
        EXPECT_TRUE(Contains(run.Stderr(), row.logged_after)) << run.Stderr();
        const std::string states = run.Stdout();
        // The output ends in a newline, so the search starts one character before it to find the
        // end of the previous line. For "a\nb\n" it starts at index 2, finds index 1 and leaves
        // "b\n". With a single line nothing is found and the whole output is compared.
        const auto last_line = states.rfind('\n', states.size() >= 2 ? states.size() - 2 : 0);
        EXPECT_EQ(states.substr(last_line == std::string::npos ? 0 : last_line + 1), "{\"state\":\"idle\",\"detail\":\"\"}\n")
            << "the end shows no session and no queue place:\n" << states << run.Stderr();
        const bool holding = Contains(run.Stderr(), "holding the server");
        // Both sides must agree: the run stopped in the hold has synced its mod, and in the other
        // five phases neither message may appear.
        EXPECT_EQ(Contains(run.Stderr(), "all 1 mod(s) synced"), holding) << "stopped before the mods were in place";
        EXPECT_FALSE(Contains(run.Stderr(), "falling back to server")) << "a stop is no failure of the network";
        if (!row.partial.empty()) {
            // The type is tested first because file_size throws for a missing file. An empty
            // partial file would not do, since it holds nothing to resume from.
            EXPECT_TRUE(fs::is_regular_file(row.partial) && fs::file_size(row.partial) > 0) << "kept for the next join";
        }
    }
    EXPECT_FALSE(installing()) << "a stopped installation leaves no temporary copy";
}

}  // namespace
