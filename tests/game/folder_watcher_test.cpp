// The folder watcher on real folders, with its quiet period and burst limit shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "game/folder_watcher.h"
#include "base/timings.h"
#include "support/machine_fixture.h"

namespace game_test {
using namespace korvat_test;
namespace {

using namespace std::chrono_literals;

// Gives each test a game folder with the watched subfolders in place and a counter that the
// watcher's callback raises. Tests change real files and then wait, with a limit, for the counter
// or for a log line.
class FolderWatcherTest : public MachineTest {
protected:
    // The base comes first because temp is needed below. With 300 ms of quiet against a burst
    // limit of 15000 ms, a short change is reported by the quiet time, unless a test sets other
    // values before it starts the watcher.
    void SetUp() override {
        MachineTest::SetUp();
        Core::MutableTimings().watcher_quiet_ms = 300;
        Core::MutableTimings().watcher_burst_ms = 15000;
        game = temp.path() / "game";
        for (const auto& f : FolderWatcher::BuildFolderList(game)) fs::create_directories(f);
    }
    // The watcher is stopped first, since its callback writes to this fixture's counter, and the
    // base is torn down last.
    void TearDown() override {
        FolderWatcher::Stop();
        Core::ResetTimings();
        MachineTest::TearDown();
    }

    // Waits for the watcher's own log line before returning, so that a test's next write does not
    // come before the watch is set up.
    void StartCounting(std::vector<fs::path> folders) {
        FolderWatcher::Start(folders, [this](const std::atomic<bool>&) { ++calls; });
        WaitForLine("(Watcher) watching ");
    }

    // Waits (bounded) until the count reaches `n`; true when it did.
    bool WaitForCalls(int n, std::chrono::milliseconds limit = 10s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (calls.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        // Reads the counter once more, so a call that lands just at the deadline still counts.
        // More than `n` calls also pass; a test that needs an exact number must compare it itself.
        return calls.load() >= n;
    }

    // Returns without a failure when the 10 s run out, so the caller has to assert whatever it
    // needs from the line.
    static void WaitForLine(const std::string& part) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (LinesWith(part).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    }

    fs::path game;
    // Atomic because the watcher's thread raises it while the test's thread polls it.
    std::atomic<int> calls{0};
};

TEST_F(FolderWatcherTest, folder_list_is_the_four_game_folders_in_order) {
    const auto list = FolderWatcher::BuildFolderList("base");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], fs::path("base") / "content");
    EXPECT_EQ(list[1], fs::path("base") / "scripts");
    EXPECT_EQ(list[2], fs::path("base") / "lua");
    EXPECT_EQ(list[3], fs::path("base") / "ui");
}

TEST_F(FolderWatcherTest, nested_write_gives_one_callback_after_the_quiet_time) {
    // The nested folders are made before the start, so that creating them does not count as a
    // change.
    fs::create_directories(game / "lua" / "a" / "b" / "c");
    StartCounting(FolderWatcher::BuildFolderList(game));
    WriteText(game / "lua" / "a" / "b" / "c" / "deep.lua", "print(1)");
    ASSERT_TRUE(WaitForCalls(1));
    // Three more quiet periods bring nothing further.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(LinesWith("(Watcher) watching 4 folders for changes").size(), 1u);
}

TEST_F(FolderWatcherTest, folder_made_after_the_start_is_watched_too) {
    StartCounting({game / "ui"});
    fs::create_directories(game / "ui" / "new" / "deeper");
    // Creating the folders is itself a change. Its callback is awaited first, so the write below
    // cannot merge into the same report and a second call proves that the new subfolder is
    // watched.
    ASSERT_TRUE(WaitForCalls(1));
    WriteText(game / "ui" / "new" / "deeper" / "late.js", "x");
    EXPECT_TRUE(WaitForCalls(2));
}

TEST_F(FolderWatcherTest, stop_during_the_quiet_time_gives_no_callback) {
    // The 200 ms sleep leaves time for the write to be noticed but ends well inside these 2000 ms,
    // so Stop arrives while a report is still pending and must drop it.
    Core::MutableTimings().watcher_quiet_ms = 2000;
    StartCounting(FolderWatcher::BuildFolderList(game));
    WriteText(game / "scripts" / "x.cs", "1");
    std::this_thread::sleep_for(200ms);
    FolderWatcher::Stop();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(LinesWith("(Watcher) stopped watching").size(), 1u);
    FolderWatcher::Stop();  // again: nothing to do
}

TEST_F(FolderWatcherTest, burst_without_pause_gives_a_callback_at_the_burst_limit) {
    Core::MutableTimings().watcher_quiet_ms = 1000;
    // The limit lies below the quiet time of 1000 ms, and the writes go on for 2500 ms, so at
    // least one report falls due while they are still running.
    Core::MutableTimings().watcher_burst_ms = 600;
    StartCounting({game / "content"});
    // Writes 30 ms apart never leave the quiet time: only the burst limit can report them.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    int i = 0;
    while (std::chrono::steady_clock::now() < until) {
        WriteText(game / "content" / "busy.txt", std::to_string(i++));
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_GE(calls.load(), 1);
    // Whether the last write fell on the burst limit or not, once the folders are quiet one
    // more change is reported after the quiet time.
    std::this_thread::sleep_for(1500ms);
    const int settled = calls.load();
    WriteText(game / "content" / "once.txt", "x");
    EXPECT_TRUE(WaitForCalls(settled + 1));
}

TEST_F(FolderWatcherTest, no_existing_folder_warns_and_never_calls) {
    // Start is called directly because StartCounting would wait for a line that says folders are
    // being watched. Four missing folders still give a single warning.
    FolderWatcher::Start(FolderWatcher::BuildFolderList(temp.path() / "absent"),
                         [this](const std::atomic<bool>&) { ++calls; });
    WaitForLine("Could not watch the game folder");
    EXPECT_EQ(LinesWith("Could not watch the game folder for changes during this session").size(), 1u);
    FolderWatcher::Stop();
    EXPECT_EQ(calls.load(), 0);
}

// The first watch has one folder and the second has two, so the number in each log line tells
// which watch wrote it.
TEST_F(FolderWatcherTest, start_while_running_ends_the_old_watch_first) {
    StartCounting({game / "lua"});
    FolderWatcher::Start({game / "ui", game / "lua"}, [this](const std::atomic<bool>&) { ++calls; });
    WaitForLine("(Watcher) watching 2 folders");
    std::vector<std::string> order;
    for (const auto& l : LinesWith("(Watcher) ")) {
        // The line about stopping has no number after \"watching\", so no line is entered twice.
        if (l.find("stopped watching") != std::string::npos) order.push_back("stopped");
        if (l.find("watching 1 ") != std::string::npos) order.push_back("first");
        if (l.find("watching 2 ") != std::string::npos) order.push_back("second");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "stopped", "second"}));
}

TEST_F(FolderWatcherTest, removed_folder_ends_its_subscription_and_the_others_still_report) {
    // Written before the start, so the folder has content to lose without the write itself being
    // counted.
    WriteText(game / "scripts" / "s.cs", "1");
    StartCounting({game / "scripts", game / "lua"});
    fs::remove_all(game / "scripts");
    WaitForLine("(Watcher) a folder subscription ended, error ");
    EXPECT_EQ(LinesWith("(Watcher) a folder subscription ended, error ").size(), 1u);
    ASSERT_TRUE(WaitForCalls(1));  // the removal itself was a change
    // Longer than the quiet time of 300 ms, so what is left of the removal's events is counted
    // before `before` is read.
    std::this_thread::sleep_for(400ms);
    const int before = calls.load();
    WriteText(game / "lua" / "still.lua", "1");
    EXPECT_TRUE(WaitForCalls(before + 1));
}

// The callback runs on the watcher's own thread, where waiting for that thread would never end.
// Start must therefore throw resource_deadlock_would_occur, and Stop must return without joining.
TEST_F(FolderWatcherTest, callback_that_stops_or_restarts_the_watcher_does_not_wait_for_itself) {
    std::atomic<bool> restart_refused{false};
    FolderWatcher::Start({game / "lua"}, [&](const std::atomic<bool>&) {
        try {
            FolderWatcher::Start({game / "ui"}, [](const std::atomic<bool>&) {});
        } catch (const std::system_error& e) {
            restart_refused = e.code() == std::errc::resource_deadlock_would_occur;
        }
        FolderWatcher::Stop();
        // Raised last, so once WaitForCalls returns true the result of the refused restart is
        // already stored.
        ++calls;
    });
    WaitForLine("(Watcher) watching ");
    WriteText(game / "lua" / "x.lua", "1");
    ASSERT_TRUE(WaitForCalls(1));
    WaitForLine("(Watcher) stopped watching");
    EXPECT_TRUE(restart_refused.load());
    EXPECT_EQ(LinesWith("(Watcher) stopped watching").size(), 1u);
    FolderWatcher::Stop();  // collects the ended thread from this one
}

}  // namespace
}  // namespace game_test
