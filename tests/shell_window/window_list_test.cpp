// The platform's list of other processes' windows and its foreground request, against stand-in
// windows on the test's own X server; xwininfo and xdpyinfo are the independent witnesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include "platform/top_windows.h"
#include "shell_window/stand_in_game.h"
#include "support/command_output.h"
#include "support/temp_folder.h"

namespace {

using korvat_test::CommandOutput;
using korvat_test::StandInGame;

// Takes the first number after the label and its colon, minus sign included, so "Width: 800" gives
// 800; no match gives -1. The label goes into the pattern unescaped, so it must hold no characters
// with a special meaning there.
int XwininfoField(const std::string& info, const std::string& field) {
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(field + ":\\s+(-?\\d+)"))) return -1;
    return std::stoi(m[1]);
}

// Lower-case digits without leading zeros, so 26 gives 0x1a. The same text serves as xwininfo's
// -id argument and as what is looked for in xdpyinfo's focus line.
std::string Hex(std::uint64_t handle) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(handle));
    return text;
}

class TopWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!korvat_test::HaveDisplay()) GTEST_SKIP() << "no X display (Xvfb is missing)";
    }
    korvat_test::TempFolder temp_;
};

TEST_F(TopWindows, each_window_is_listed_with_its_process_state_and_outer_rectangle) {
    struct Row {
        const char* size;
        const char* show;
        int width, height;
        bool visible, minimised;
    };
    // Visible and minimised are separate flags: a minimised window still counts as visible, and a
    // hidden one must still be listed.
    const Row rows[] = {
        {"800x600", "shown", 800, 600, true, false},
        {"319x1080", "shown", 319, 1080, true, false},
        {"640x480", "hidden", 640, 480, false, false},
        {"500x400", "minimised", 500, 400, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.size) + " " + row.show);
        StandInGame game(temp_.path() / row.show, "game.exe", row.size, row.show);
        ASSERT_NE(game.handle(), 0u) << game.Output();
        const auto windows = platform::ListTopWindows();
        const auto mine = std::find_if(windows.begin(), windows.end(),
                                       [&](const platform::TopWindow& w) { return w.handle == game.handle(); });
        ASSERT_NE(mine, windows.end());
        EXPECT_EQ(mine->pid, game.pid());
        EXPECT_EQ(mine->visible, row.visible);
        EXPECT_EQ(mine->minimised, row.minimised);
        ASSERT_TRUE(mine->has_rect);
        // Right and bottom lie one past the last pixel: left 10 and width 800 give right 810.
        EXPECT_EQ(mine->right - mine->left, row.width);
        EXPECT_EQ(mine->bottom - mine->top, row.height);
        // The test asks for no position, so the corner is compared with what xwininfo reports.
        const std::string info = CommandOutput("xwininfo -id " + Hex(game.handle()));
        EXPECT_EQ(mine->left, XwininfoField(info, "Absolute upper-left X")) << info;
        EXPECT_EQ(mine->top, XwininfoField(info, "Absolute upper-left Y")) << info;
        EXPECT_EQ(XwininfoField(info, "Width"), row.width) << info;
    }
}

TEST_F(TopWindows, a_window_brought_forward_takes_the_focus_and_a_closed_one_is_refused) {
    auto game = std::make_unique<StandInGame>(temp_.path(), "game.exe", "640x480");
    ASSERT_NE(game->handle(), 0u) << game->Output();
    const std::string hex = Hex(game->handle());
    // Without this check, a window that had the focus from the start would also pass the one
    // below.
    EXPECT_EQ(CommandOutput("xdpyinfo | grep '^focus:'").find(hex), std::string::npos);
    EXPECT_TRUE(platform::BringToForeground(game->handle()));
    // The comma ends the id, so a longer id that merely begins with these digits does not match.
    EXPECT_NE(CommandOutput("xdpyinfo | grep '^focus:'").find(hex + ","), std::string::npos);

    const std::uint64_t closed = game->handle();
    game.reset();  // ends the stand-in, and its window with it
    for (int i = 0; i < 200 && platform::BringToForeground(closed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(platform::BringToForeground(closed));
    EXPECT_FALSE(platform::BringToForeground(0));
}

}  // namespace
