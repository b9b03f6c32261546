/*
 * These tests run the shell library's folder, log, clock and process helpers, and the updater's
 * folder checks, against real files and child processes. Folder lookups start from a base folder
 * held by a headless app, and the updater's folder is derived from the same lookup, so a failure
 * there passes through both. The interface log takes no app; its base folder is a setting of the
 * whole process, which each log test sets and then resets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "lib/folders.h"
#include "lib/headless_app.h"
#include "lib/interface_log.h"
#include "lib/processes.h"
#include "lib/testing.h"
#include "testkit/child_process.h"
#include "support/temp_folder.h"
#include "update/folders.h"

namespace {

TEST(AppFolders, the_data_folder_is_created_and_an_existing_one_is_no_error) {
    korvat_test::TempFolder temp;
    lib::HeadlessApp app(temp.path() / "deep" / "local");
    // The first round creates the folder together with its missing parents, and the second finds
    // it in place and must give the same answer.
    for (int round = 0; round < 2; ++round) {
        auto dir = lib::app_data_dir(app);
        ASSERT_TRUE(dir.ok()) << dir.error();
        EXPECT_EQ(dir.value(), temp.path() / "deep" / "local" / "Korvat");
        EXPECT_TRUE(std::filesystem::is_directory(dir.value()));
    }
    auto updates = update::updates_dir(app);
    ASSERT_TRUE(updates.ok());
    EXPECT_EQ(updates.value(), temp.path() / "deep" / "local" / "Korvat" / "updates");
    // Asking for the updates folder only names it. The data folder above it exists by now, but
    // updates itself is left for its user to create.
    EXPECT_FALSE(std::filesystem::exists(updates.value()));
    EXPECT_EQ(lib::app_version(app), "1.4.2");
}

TEST(AppFolders, a_plain_file_in_the_place_of_the_folder_fails_with_its_path) {
    korvat_test::TempFolder temp;
    std::ofstream(temp.path() / "Korvat") << "not a folder";
    lib::HeadlessApp app(temp.path());
    auto dir = lib::app_data_dir(app);
    ASSERT_FALSE(dir.ok());
    // Only the start is compared, because the system's own error text follows the colon.
    EXPECT_EQ(dir.error().rfind("cannot create " + (temp.path() / "Korvat").string() + ": ", 0), 0u) << dir.error();
    EXPECT_EQ(update::updates_dir(app).error(), dir.error());

    // An empty base is reported as a folder that cannot be located, not taken as relative to the
    // working directory. The braces matter: with parentheses this line would declare a function.
    lib::HeadlessApp nowhere{std::filesystem::path()};
    EXPECT_EQ(lib::app_data_dir(nowhere).error().rfind("cannot locate the local app data folder: ", 0), 0u);
}

TEST(InterfaceLog, each_call_appends_one_whole_line_also_from_many_threads) {
    korvat_test::TempFolder temp;
    lib::testing::set_local_app_data(temp.path());
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) lib::append_interface_log("[test] writer " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& w : writers) w.join();
    // The setting is reset only after every writer has been joined, or late lines would go to
    // another folder.
    lib::testing::set_local_app_data({});
    std::ifstream in(temp.path() / "Korvat" / "helper" / "logs" / "interface.log");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        EXPECT_EQ(line.rfind("[test] writer ", 0), 0u) << line;
        EXPECT_NE(line.find(" line "), std::string::npos) << line;
    }
    // Eight writers with 50 lines each make 400. Two lines run together would lower the count, and
    // a torn one would raise it or fail the prefix check.
    EXPECT_EQ(count, 400);
}

// Logging must never disturb its caller: the call returns normally and the file in the way stays a
// file.
TEST(InterfaceLog, a_folder_that_cannot_be_made_is_silently_skipped) {
    korvat_test::TempFolder temp;
    std::ofstream(temp.path() / "Korvat") << "blocks the folder";
    lib::testing::set_local_app_data(temp.path());
    lib::append_interface_log("nothing happens");
    lib::testing::set_local_app_data({});
    EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / "Korvat"));
}

TEST(Clock, unix_now_is_whole_seconds_since_1970) {
    // This is taken first and cut to whole seconds like the tested value, so the comparison holds
    // even if a second ends between the two calls.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto now = lib::unix_now();
    EXPECT_GE(now, static_cast<std::uint64_t>(before.count()));
    EXPECT_GT(now, 1700000000u);
}

TEST(Processes, names_match_only_in_lower_case_and_every_copy_is_listed) {
    // Two copies of a built program that waits on its input: its file name is longer than the
    // kernel's shortened task name on Linux, and carries ".exe" on Windows.
    korvat_test::TempFolder temp;
    const auto program = korvat_test::BuiltProgram("testkit/korvat-testkit-shell");
    const std::vector<std::string> seams{"--data-dir", (temp.path() / "local").string()};
    korvat_test::ChildProcess a, b;
    ASSERT_TRUE(a.StartWithInput(program, seams));
    ASSERT_TRUE(b.StartWithInput(program, seams));
    std::string name = program.filename().string(), upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A child carries the program's name only once it has run it: until then it has the test's.
    auto listed = [](const std::vector<std::uint32_t>& ids, int pid) {
        return std::find(ids.begin(), ids.end(), static_cast<std::uint32_t>(pid)) != ids.end();
    };
    std::vector<std::uint32_t> ids;
    // Up to 500 tries of 10 ms give both children about five seconds to appear. The loop ends
    // early once both are listed.
    for (int i = 0; i < 500; ++i) {
        ids = lib::find_processes({name});
        if (listed(ids, a.pid()) && listed(ids, b.pid())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The ids are searched for the two children and not compared as a whole, since other copies of
    // the program may be running.
    EXPECT_TRUE(listed(ids, a.pid()));
    EXPECT_TRUE(listed(ids, b.pid()));
    // Both children are still running here, so an empty result means that the upper-case name did
    // not match. After their input is closed it would prove nothing.
    EXPECT_TRUE(lib::find_processes({upper}).empty());
    EXPECT_TRUE(lib::find_processes({}).empty());
    // The end of their input ends them.
    a.CloseStdin();
    b.CloseStdin();
    EXPECT_EQ(a.Wait(30000), 0) << a.Stderr();
    EXPECT_EQ(b.Wait(30000), 0) << b.Stderr();
}

TEST(InstalledCopy, only_an_uninstaller_beside_the_program_counts_as_installed) {
    // The test program's folder holds no uninstall.exe.
    auto result = update::check_installed_copy();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), update::kNotInstalledText);
}

}  // namespace
