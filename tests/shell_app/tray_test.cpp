// The tray through a tray service of the test's own: the menu it is built with, what its items
// and the icon's clicks do, and the page's relabelling.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "dispatch/invoke_handler.h"
#include "fakes.h"
#include "lib/setup.h"
#include "lib/testing.h"
#include "support/command_output.h"
#include "support/temp_folder.h"
#include "tray/tray.h"
#include "tray/tray_icon.h"

namespace {

using nlohmann::json;
using shell_app_test::FakeDesktopApp;

// The fake window logs each call as its label, a colon and the call's name. Tests compare the
// whole list, so a call that is missing, added or out of order fails.
const std::vector<std::string> kRevealed = {"main:unminimize", "main:show", "main:set_focus"};

// Gives each test its own folder and a fake application that already has a window labelled main.
// The tray is not built here: each test calls build_tray itself, so that it can first arrange for
// the tray service to fail.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the application is made and its setups run, so that the log which
        // InterfaceLog reads back lands in this test's folder.
        lib::testing::set_local_app_data(temp_.path());
        app_ = std::make_unique<FakeDesktopApp>(temp_.path());
        lib::run_setups(*app_);
        app_->table.create({.label = "main"}, temp_.path());
    }
    // The override lives outside the fixture and would otherwise carry this test's folder into the
    // next test.
    void TearDown() override { lib::testing::set_local_app_data({}); }

    // Sends a command the way the page in window main does and waits for its answer. The name must
    // be one that the dispatch table holds: an unknown name is never answered, and the wait at the
    // end would not return. The callback holds the promise by reference, which is sound because
    // get keeps this frame alive until the answer is set.
    lib::CommandAnswer Call(const std::string& cmd, json args) {
        lib::Dispatcher dispatcher(*app_);
        std::promise<lib::CommandAnswer> answer;
        EXPECT_TRUE(dispatch::invoke_handler(dispatcher, cmd, std::move(args),
                                             [&](lib::CommandAnswer a) { answer.set_value(a); }, "main"));
        return answer.get_future().get();
    }
    // A log that does not exist reads as an empty text.
    std::string InterfaceLog() const {
        std::ifstream in(temp_.path() / "Korvat" / "helper" / "logs" / "interface.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Reads the text from the fake item itself, so it shows what tray_text really set. An id that
    // was never added makes at throw, which fails the test.
    std::string Label(const std::string& id) { return app_->tray_service.items.at(id)->text; }

    // Declared before the application, so it is destroyed after it and the folder outlasts
    // everything that may write there.
    korvat_test::TempFolder temp_;
    std::unique_ptr<FakeDesktopApp> app_;
};

TEST_F(TrayTest, is_built_with_open_a_separator_and_quit_and_the_image_and_tooltip) {
    tray::build_tray(*app_);
    ASSERT_TRUE(app_->tray_service.settings);
    const auto& s = *app_->tray_service.settings;
    EXPECT_EQ(s.id, "korvat");
    EXPECT_EQ(s.tooltip, "Korvat");
    // The left click must not open the menu, because its release is what reveals the window.
    EXPECT_FALSE(s.menu_on_left_click);
    ASSERT_EQ(s.menu.size(), 3u);
    EXPECT_EQ(s.menu[0].item->id(), "tray-open");
    // A menu entry without an item is the separator.
    EXPECT_EQ(s.menu[1].item, nullptr);
    EXPECT_EQ(s.menu[2].item->id(), "tray-quit");
    EXPECT_EQ(Label("tray-open"), "Open Korvat");
    EXPECT_EQ(Label("tray-quit"), "Quit");
    EXPECT_EQ(s.png, tray::tray_icon_png());
    // Registering the items is part of building the tray; tray_text finds its labels through this
    // state.
    EXPECT_TRUE(app_->managed().get<tray::TrayItems>());
}

// The image is a PNG of 32 by 32 pixels, 8-bit RGBA, not interlaced, as the file tool reads it.
TEST_F(TrayTest, the_built_in_image_is_a_32_pixel_rgba_png) {
    const auto path = temp_.path() / "tray.png";
    const auto& png = tray::tray_icon_png();
    // The stream is a temporary, so it is closed and its bytes are on disk before the file tool
    // runs.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // With -b the tool leaves out the file name, so the expected text does not depend on the
    // temporary folder.
    const std::string out = korvat_test::CommandOutput("file -b " + korvat_test::ShellQuote(path.string()));
    EXPECT_EQ(out, "PNG image data, 32 x 32, 8-bit/color RGBA, non-interlaced\n");
}

TEST_F(TrayTest, its_items_and_a_left_click_reveal_the_window_or_end_the_application) {
    tray::build_tray(*app_);
    const auto& s = *app_->tray_service.settings;
    // Quit stands last because the exit code is not reset between rows: the rows before it must
    // still find none. The id "Tray-Open" differs from a real one only in its capitals and must do
    // nothing, since ids are compared exactly.
    const struct {
        std::string what;
        std::function<void()> act;
        std::vector<std::string> calls;
        std::optional<int> exit;
    } rows[] = {
        {"open", [&] { s.on_menu("tray-open"); }, kRevealed, std::nullopt},
        {"another id", [&] { s.on_menu("Tray-Open"); }, {}, std::nullopt},
        {"left release", [&] { s.on_icon(lib::TrayIconEvent::LeftRelease); }, kRevealed, std::nullopt},
        {"right press", [&] { s.on_icon(lib::TrayIconEvent::RightPress); }, {}, std::nullopt},
        {"double click", [&] { s.on_icon(lib::TrayIconEvent::DoubleClick); }, {}, std::nullopt},
        {"quit", [&] { s.on_menu("tray-quit"); }, {}, 0},
    };
    for (const auto& row : rows) {
        app_->log.clear();
        row.act();
        EXPECT_EQ(app_->log.calls(), row.calls) << row.what;
        EXPECT_EQ(app_->exit_code(), row.exit) << row.what;
    }
}

TEST_F(TrayTest, tray_text_sets_both_labels_and_the_tooltip) {
    tray::build_tray(*app_);
    // An empty label is set as given; it does not mean that the old text stays.
    ASSERT_TRUE(Call("tray_text", {{"open", "Открыть"}, {"quit", ""}, {"tooltip", "Korvat 1.4.2"}}).ok());
    EXPECT_EQ(Label("tray-open"), "Открыть");
    EXPECT_EQ(Label("tray-quit"), "");
    EXPECT_EQ(app_->tray_service.icon->tooltip, "Korvat 1.4.2");
}

// The arguments are read before any label is set.
TEST_F(TrayTest, tray_text_without_a_tooltip_changes_nothing) {
    tray::build_tray(*app_);
    const auto answer = Call("tray_text", {{"open", "A"}, {"quit", "B"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "invalid args `tooltip` for command `tray_text`: command tray_text missing required key tooltip");
    EXPECT_EQ(Label("tray-open"), "Open Korvat");
    EXPECT_EQ(Label("tray-quit"), "Quit");
    EXPECT_EQ(app_->tray_service.icon->tooltip, "Korvat");
}

// A label that cannot be set is the answer; the one set before it keeps its new text.
TEST_F(TrayTest, tray_text_answers_the_first_failure_and_keeps_what_was_set) {
    tray::build_tray(*app_);
    // Only the second of three steps fails. The first label is then already "A", and the tooltip,
    // which comes after both labels, is never reached.
    app_->tray_service.items.at("tray-quit")->fail_text = "the menu is gone";
    const auto answer = Call("tray_text", {{"open", "A"}, {"quit", "B"}, {"tooltip", "T"}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "the menu is gone");
    EXPECT_EQ(Label("tray-open"), "A");
    EXPECT_EQ(app_->tray_service.icon->tooltip, "Korvat");
}

TEST_F(TrayTest, a_tray_that_cannot_be_built_is_logged_and_registers_nothing) {
    const struct {
        std::string what;
        std::function<void()> arrange;
        std::string line;
    } rows[] = {
        {"item", [&] { app_->tray_service.fail_item = "tray-quit"; }, "could not add the tray icon: no menu item today"},
        {"icon", [&] { app_->tray_service.fail_icon = "no indicator service"; }, "could not add the tray icon: no indicator service"},
    };
    for (const auto& row : rows) {
        // Both failures are cleared first, so that each row fails for its own reason only. The log
        // is not removed between rows, which is why each row looks for its own line instead of
        // comparing the whole file.
        app_->tray_service.fail_item.reset();
        app_->tray_service.fail_icon.reset();
        row.arrange();
        tray::build_tray(*app_);
        EXPECT_NE(InterfaceLog().find(row.line + "\n"), std::string::npos) << row.what << InterfaceLog();
        EXPECT_FALSE(app_->managed().get<tray::TrayItems>()) << row.what;
    }
    // All three arguments are present, so the refusal can come only from the state that the failed
    // builds did not register.
    EXPECT_EQ(Call("tray_text", {{"open", "A"}, {"quit", "B"}, {"tooltip", "T"}}).error(),
              "state `TrayItems` is not managed for command `tray_text`; the application registers it at start");
}

}  // namespace
