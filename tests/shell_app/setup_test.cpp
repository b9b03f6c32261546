// Set-up: the legacy data folder's move, the main window made from the configuration, the
// presence started once, and what set-up cannot do without.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes.h"
#include "lib/testing.h"
#include "platform/file.h"
#include "platform/local_pipe.h"
#include "setup/app_setup.h"
#include "support/temp_folder.h"
#include "tray/tray.h"

namespace {

namespace fs = std::filesystem;
using shell_app_test::FakeDesktopApp;

// A missing file gives an empty text, the same as an empty file, so the tests compare with texts
// that are not empty.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The parent folders are made first, since opening a stream does not create them.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The overrides for the data folder, the pipe folder, the timings and the faults belong to the
// process, not to an application object. The fixture sets them up around each test so that set-up
// works inside a temporary folder.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib::testing::set_local_app_data(temp_.path());
        // No Discord of this machine for the presence thread.
        fs::create_directories(temp_.path() / "pipes");
        platform::SetLocalPipeFolderForTesting(temp_.path() / "pipes");
        // Three attempts with a millisecond between them keep the retry tests short. The test of
        // failing moves counts on the three.
        setup::setup_timings() = {.move_attempts = 3, .move_retry_ms = 1};
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT has left the test early, so a hook that refers to the
        // test's locals does not stay behind.
        platform::SetFaultHook({});
        setup::setup_timings() = {};
        lib::testing::set_local_app_data({});
    }
    fs::path legacy() const { return temp_.path() / "com.korvat.launcher"; }
    fs::path own() const { return temp_.path() / "Korvat"; }
    std::string InterfaceLog() const { return read(own() / "helper" / "logs" / "interface.log"); }

    korvat_test::TempFolder temp_;
};

// update.json and the profile folder have no counterpart in the launcher's folder and move over.
// helper/Launcher.cfg exists on both sides, so the launcher's copy stays untouched and the legacy
// one stays where it is.
TEST_F(SetupTest, the_legacy_folder_moves_whole_entries_and_keeps_those_the_launcher_has) {
    write(legacy() / "update.json", "old state");
    write(legacy() / "EBWebView" / "Default" / "Preferences", "profile");
    write(legacy() / "helper" / "Launcher.cfg", "legacy settings");
    write(own() / "helper" / "Launcher.cfg", "current settings");
    FakeDesktopApp app(temp_.path());
    setup::migrate_legacy_data_folder(app);
    EXPECT_EQ(read(own() / "update.json"), "old state");
    EXPECT_EQ(read(own() / "EBWebView" / "Default" / "Preferences"), "profile");
    EXPECT_EQ(read(own() / "helper" / "Launcher.cfg"), "current settings");
    // What could not move keeps the folder.
    EXPECT_EQ(read(legacy() / "helper" / "Launcher.cfg"), "legacy settings");
    EXPECT_FALSE(fs::exists(legacy() / "update.json"));
}

TEST_F(SetupTest, a_legacy_folder_whose_entries_all_move_is_removed) {
    write(legacy() / "a.txt", "a");
    write(legacy() / "logs" / "b.log", "b");
    FakeDesktopApp app(temp_.path());
    setup::migrate_legacy_data_folder(app);
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_EQ(read(own() / "a.txt"), "a");
    EXPECT_EQ(read(own() / "logs" / "b.log"), "b");
    // No legacy folder at all: nothing to do.
    setup::migrate_legacy_data_folder(app);
    EXPECT_EQ(read(own() / "a.txt"), "a");
}

// A rename that fails is tried again; after the last attempt the entry stays, one line is
// logged, and the next entry still moves.
TEST_F(SetupTest, a_move_that_keeps_failing_is_logged_and_the_others_go_on) {
    write(legacy() / "busy.dat", "busy");
    write(legacy() / "later.dat", "later");
    write(legacy() / "stuck.dat", "stuck");
    int busy_tries = 0, stuck_tries = 0;
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) {
        // Other file operations pass, so reading the legacy folder and writing the log line are
        // not disturbed.
        if (op != platform::FileOp::Rename) return 0;
        // The first and second tries get 16 and the third gets 0, so the rename goes through on
        // the last of the three attempts.
        if (p.filename() == "busy.dat") return ++busy_tries < 3 ? 16 : 0;  // free on the last attempt
        // The comma operator counts the try and then returns 13, so this file fails on every
        // attempt.
        if (p.filename() == "stuck.dat") return ++stuck_tries, 13;
        return 0;
    });
    FakeDesktopApp app(temp_.path());
    setup::migrate_legacy_data_folder(app);
    platform::SetFaultHook({});
    EXPECT_EQ(busy_tries, 3);
    EXPECT_EQ(stuck_tries, 3);
    EXPECT_EQ(read(own() / "busy.dat"), "busy");
    EXPECT_EQ(read(own() / "later.dat"), "later");
    EXPECT_EQ(read(legacy() / "stuck.dat"), "stuck");
    // The log holds the line for stuck.dat alone. The two failed tries of busy.dat leave no trace,
    // because its move succeeded in the end.
    EXPECT_EQ(InterfaceLog(), "could not move " + (legacy() / "stuck.dat").string() + " to " + (own() / "stuck.dat").string() +
                                  ": " + platform::SystemErrorText(13) + "\n");
}

TEST_F(SetupTest, the_main_window_is_made_hidden_from_the_configuration_with_its_profile_in_the_launcher_folder) {
    FakeDesktopApp app(temp_.path());
    ASSERT_TRUE(setup::app_setup(app).ok());
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(app.table.created.size(), 1u);
    const auto& w = app.table.created[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Korvat");
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(400, 480));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(400, 400));
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.shadow);
    EXPECT_TRUE(w.center);
    // The web view's profile goes to the launcher's folder, the same one the migration moves the
    // legacy profile into.
    EXPECT_EQ(app.table.data_dirs, std::vector<fs::path>{own()});
    // Nothing showed it, and the tray is there.
    for (const auto& call : app.log.calls()) EXPECT_NE(call, "main:show");
    EXPECT_TRUE(app.managed().get<tray::TrayItems>());
}

// A missing or failing window service ends set-up with an error, while a missing or failing tray
// is put up with. The window's own error text is passed on unchanged.
TEST_F(SetupTest, fails_only_without_the_main_window) {
    const struct {
        std::string what;
        std::function<void(FakeDesktopApp&)> arrange;
        std::string error;  // empty: set-up succeeds
    } rows[] = {
        {"no window service", [](FakeDesktopApp& a) { a.has_windows = false; },
         "this application has no windows to make the main window with"},
        {"the window cannot be made", [](FakeDesktopApp& a) { a.table.create_error = "no display"; }, "no display"},
        {"no tray", [](FakeDesktopApp& a) { a.has_tray = false; }, ""},
        {"the tray fails", [](FakeDesktopApp& a) { a.tray_service.fail_icon = "no indicator"; }, ""},
    };
    for (const auto& row : rows) {
        FakeDesktopApp app(temp_.path());
        // Has to come before app_setup, which asks the application for its windows and its tray.
        row.arrange(app);
        const auto done = setup::app_setup(app);
        // Success is mapped to an empty text, so a single comparison covers both outcomes.
        EXPECT_EQ(done.ok() ? std::string() : done.error(), row.error) << row.what;
    }
    // No local data folder: no launcher folder for the web view's profile.
    FakeDesktopApp nowhere({});
    const auto done = setup::app_setup(nowhere);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "cannot locate the local app data folder: no local data folder was given");
}

TEST_F(SetupTest, the_presence_starts_once_per_process) {
    FakeDesktopApp first(temp_.path());
    FakeDesktopApp second(temp_.path());
    // Whichever set-up of this process came first has started it; no later one starts another.
    setup::start_presence(first);
    EXPECT_FALSE(setup::start_presence(first));
    // Another application object gets false as well, so the mark for "started" is not kept in the
    // application.
    EXPECT_FALSE(setup::start_presence(second));
}

}  // namespace
