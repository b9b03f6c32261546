// The game window watch and its commands through korvat-testkit-shell, with stand-in games on
// the test's own X server. The runner sees only programs under the test's folder, so the
// stand-in games of tests that run side by side do not count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "shell_window/stand_in_game.h"
#include "support/command_output.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korvat_test::ShellRunner;
using korvat_test::StandInGame;
using nlohmann::json;

constexpr int kPollMs = 60;

class GameWindowWatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!korvat_test::HaveDisplay()) GTEST_SKIP() << "no X display (Xvfb is missing)";
    }

    std::unique_ptr<ShellRunner> Runner(std::uint64_t give_up_ms) {
        return std::make_unique<ShellRunner>(std::vector<std::string>{
            "--data-dir", (temp_.path() / "data").string(), "--process-filter",
            "under:" + (temp_.path() / "games").string(), "--game-window-timing",
            "poll_period_ms=" + std::to_string(kPollMs), "--game-window-timing",
            "give_up_ms=" + std::to_string(give_up_ms)});
    }
    fs::path Games(const std::string& name) const { return temp_.path() / "games" / name; }

    // Runs one watch and answers the payload of its event.
    json WatchOnce(ShellRunner& shell) {
        shell.Send(1, "watch_game_window");
        EXPECT_EQ(shell.Answer(1), json::parse(R"({"id":1,"ok":true,"result":null})"));
        const json event = shell.Event("game-window");
        return event.is_null() ? event : event["payload"];
    }

    korvat_test::TempFolder temp_;
};

TEST_F(GameWindowWatch, only_a_shown_unminimised_window_of_a_game_process_of_320_by_320_or_more_is_taken) {
    struct Row {
        const char* executable;
        const char* size;
        const char* show;
        bool found;
    };
    const Row rows[] = {
        {"BeamNG.drive.x64.exe", "1280x720", "shown", true},
        {"beamng.drive.exe", "320x320", "shown", true},
        {"BEAMNG.DRIVE.X64.EXE", "800x600", "shown", true},
        {"BeamNG.drive.x64.exe", "319x1080", "shown", false},
        {"BeamNG.drive.x64.exe", "1080x319", "shown", false},
        {"BeamNG.drive.x64.exe", "800x600", "hidden", false},
        {"BeamNG.drive.x64.exe", "800x600", "minimised", false},
        {"BeamNG.exe", "800x600", "shown", false},
    };
    // A row that is not found waits out a short give-up; one that is found ends as soon as it is
    // taken, so its give-up is long enough for a busy machine.
    constexpr std::uint64_t kGiveUpMs = 700, kFoundGiveUpMs = 20000;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.executable) + " " + row.size + " " + row.show);
        StandInGame game(Games(std::to_string(n++)), row.executable, row.size, row.show);
        ASSERT_NE(game.handle(), 0u) << game.Output();
        auto shell = Runner(row.found ? kFoundGiveUpMs : kGiveUpMs);
        const json payload = WatchOnce(*shell);
        ASSERT_TRUE(payload.is_object()) << shell->Stdout() << shell->Stderr();
        // The members in this order, as printed.
        EXPECT_NE(shell->Stdout().find(R"({"event":"game-window","payload":{"found":)"), std::string::npos)
            << shell->Stdout();
        EXPECT_EQ(payload["found"], row.found);
        ASSERT_TRUE(payload["waited_ms"].is_number_unsigned());
        if (row.found) {
            // Seen in the first poll at once, taken in the second: one poll period later at least.
            EXPECT_GE(payload["waited_ms"].get<std::uint64_t>(), static_cast<std::uint64_t>(kPollMs));
        } else {
            EXPECT_GE(payload["waited_ms"].get<std::uint64_t>(), kGiveUpMs);
        }
        EXPECT_EQ(shell->Finish(), 0);
        EXPECT_EQ(shell->Events().size(), 1u);
    }
}

TEST_F(GameWindowWatch, one_sighting_is_not_enough) {
    StandInGame game(Games("one"), "BeamNG.drive.x64.exe", "800x600");
    ASSERT_NE(game.handle(), 0u) << game.Output();
    // The first poll is also the last: its window is seen once only.
    auto shell = Runner(0);
    EXPECT_EQ(WatchOnce(*shell)["found"], false);
}

TEST_F(GameWindowWatch, no_game_gives_up_at_the_limit) {
    auto shell = Runner(400);
    const json payload = WatchOnce(*shell);
    EXPECT_EQ(payload["found"], false);
    EXPECT_GE(payload["waited_ms"].get<std::uint64_t>(), 400u);
}

TEST_F(GameWindowWatch, is_game_running_answers_for_either_executable_name_alone) {
    struct Row {
        const char* executable;  // empty: no stand-in runs
        bool running;
    };
    const Row rows[] = {{"", false}, {"beamng.drive.exe", true}, {"BeamNG.drive.x64.exe", true}, {"BeamNG.exe", false}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.executable);
        std::unique_ptr<StandInGame> game;
        if (*row.executable) game = std::make_unique<StandInGame>(Games("r" + std::to_string(n)), row.executable, "400x400");
        if (game) {
            ASSERT_NE(game->handle(), 0u) << game->Output();
        }
        auto shell = Runner(1000);
        shell->Send(++n, "is_game_running");
        EXPECT_EQ(shell->Answer(n)["result"], row.running);
    }
}

TEST_F(GameWindowWatch, focus_brings_the_found_window_forward_and_a_stop_forgets_it) {
    StandInGame game(Games("focus"), "BeamNG.drive.x64.exe", "800x600");
    ASSERT_NE(game.handle(), 0u) << game.Output();
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx,", static_cast<unsigned long long>(game.handle()));
    auto focused = [&] { return korvat_test::CommandOutput("xdpyinfo | grep '^focus:'").find(hex) != std::string::npos; };
    auto shell = Runner(60000);

    // Nothing found yet: nothing to focus.
    shell->Send(1, "focus_game_window");
    EXPECT_EQ(shell->Answer(1)["result"], nullptr);
    EXPECT_FALSE(focused());

    // Found, then forgotten by the stop.
    ASSERT_EQ(WatchOnce(*shell)["found"], true);
    shell->Send(2, "stop_game_window_watch");
    EXPECT_EQ(shell->Answer(2)["result"], nullptr);
    shell->Send(3, "focus_game_window");
    EXPECT_EQ(shell->Answer(3)["result"], nullptr);
    EXPECT_FALSE(focused());

    // Found again: the focus request is made before the answer.
    shell->Send(4, "watch_game_window");
    ASSERT_TRUE(shell->Answer(4).is_object());
    for (int i = 0; i < 600 && shell->Events().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(shell->Events().size(), 2u);
    EXPECT_EQ(shell->Events()[1]["payload"]["found"], true);
    shell->Send(5, "focus_game_window");
    EXPECT_EQ(shell->Answer(5)["result"], nullptr);
    EXPECT_TRUE(focused());
    EXPECT_EQ(shell->Finish(), 0);
}

}  // namespace
