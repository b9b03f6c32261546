// The explanation of the game's end and the texts of its start, read from the log sink.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "game/launch.h"
#include "game/process_watch.h"
#include "korvat/core_api.h"
#include "platform/process.h"
#include "base/launcher.h"
#include "base/options.h"

namespace {

namespace fs = std::filesystem;

// Capture takes this lock to append and Take takes it to copy and clear, so a line logged from
// another thread cannot change the vector while Take walks it.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void Capture(const char* line) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.emplace_back(line);
}

class LogLines : public ::testing::Test {
protected:
    // The options are reset before user_path is set, or the reset would discard it. The lines are
    // cleared last, so a test starts with an empty list.
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        folder_ = fs::temp_directory_path() / ("korvat-explain-" + std::to_string(platform::CurrentProcessId()));
        fs::create_directories(folder_);
        LauncherDirectory(folder_ / "");
        Core::ResetOptions();
        Core::CurrentOptions().user_path = folder_.string();
        core_set_sinks(nullptr, Capture);
        g_lines.clear();
    }
    void TearDown() override {
        // The sink is taken away before the folder goes, and the error_code form of remove_all
        // keeps a failed removal from throwing.
        core_set_sinks(nullptr, nullptr);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // The lines since the last call, without their time of day.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        std::vector<std::string> out;
        // Cuts at the first double space. The level is padded and so may be followed by a double
        // space too, but that one comes later and stays in the text.
        for (const auto& l : g_lines) out.push_back(l.substr(l.find("  ") + 2));
        g_lines.clear();
        return out;
    }
    fs::path folder_;
};

const std::string kArrow = " \xE2\x80\xBA ";

// The cases sit on the limits: 12999 ms is shown as 12 s, 29999 ms still counts as startup while
// 30000 ms does not, and 0xBFFFFFFF is not called a crash.
TEST_F(LogLines, exit_explanations_follow_the_code_and_the_run_time) {
    struct Case {
        bool read;
        std::uint32_t code;
        std::int64_t run_ms;
        std::vector<std::string> lines;  // the beamng.log line only by its start
    } cases[] = {
        {false, 0, 5000, {"Debug " + kArrow + "the game has exited (its exit code could not be read)"}},
        {true, 0, 5000, {"Debug " + kArrow + "the game ran for 5 s and exited with 0x00000000 (a normal quit)"}},
        {true, 0xC0000005u, 12999,
         {"Warn  " + kArrow + "the game ran for 12 s and exited with 0xC0000005 -- that is a Windows exception code, i.e. the game CRASHED",
          "Warn  " + kArrow + "the game stopped during startup -- its own log says why: "}},
        {true, 1, 45000, {"Warn  " + kArrow + "the game ran for 45 s and exited with 0x00000001"}},
        {true, 0xBFFFFFFFu, 30000, {"Warn  " + kArrow + "the game ran for 30 s and exited with 0xBFFFFFFF"}},
        {true, 7, 29999,
         {"Warn  " + kArrow + "the game ran for 29 s and exited with 0x00000007",
          "Warn  " + kArrow + "the game stopped during startup -- its own log says why: "}},
    };
    for (const auto& c : cases) {
        Game::ExplainExit(c.read, c.code, c.run_ms);
        auto lines = Take();
        // Resolving the user folder logs a line of its own before the pointer.
        std::vector<std::string> kept;
        for (const auto& l : lines) {
            if (l.find("user folder") == std::string::npos) kept.push_back(l);
        }
        // Stops the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(kept.size(), c.lines.size()) << c.code;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].substr(0, c.lines[i].size()), c.lines[i]) << c.code;
            if (c.lines[i].find("its own log") != std::string::npos) {
                // The expected text ends where the path begins, so the rest of the line must be
                // exactly the log's path.
                EXPECT_EQ(kept[i].substr(c.lines[i].size()), (folder_ / "current" / "beamng.log").string());
            } else {
                EXPECT_EQ(kept[i], c.lines[i]);
            }
        }
    }
}

TEST(LaunchArguments, are_one_text_with_a_space_before_each_and_quotes_only_where_needed) {
    Core::ResetOptions();
    EXPECT_EQ(Game::LaunchArguments(), u"");
    Core::CurrentOptions().game_args = {"-gfx", "dx11"};
    EXPECT_EQ(Game::LaunchArguments(), u" -gfx dx11");
    Core::CurrentOptions().game_args = {"-level", "west coast", "\xC3\xA9t\xC3\xA9"};
    // Only the argument with a space gets quotes, and the two UTF-8 bytes C3 A9 become the single
    // UTF-16 unit 00E9.
    EXPECT_EQ(Game::LaunchArguments(), u" -level \"west coast\" \u00E9t\u00E9");
    EXPECT_EQ(Game::LaunchArgumentList(), Core::CurrentOptions().game_args);
    Core::ResetOptions();
}

TEST(WindowsErrorText, is_the_number_and_the_systems_text) {
    // The expected wording is the POSIX text for 2, ENOENT.
    EXPECT_EQ(Game::WindowsErrorText(2), "error 2: " + std::string("No such file or directory"));
}

}  // namespace
