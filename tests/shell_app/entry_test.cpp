// The program entry's steps: the clean-up of an outdated directory.url and the answer to a
// second launch.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "entry/entry.h"
#include "fakes.h"
#include "lib/testing.h"
#include "platform/file.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell_app_test::FakeDesktopApp;

// The log is compared with this list as a whole, so the order of the steps counts and an
// additional call would fail too.
const std::vector<std::string> kRevealed = {"main:unminimize", "main:show", "main:set_focus"};

// The first line that is neither blank nor a comment decides. Before the comparison a leading byte
// order mark, surrounding blanks, the carriage return and trailing slashes are dropped; scheme,
// port and path then have to match exactly. A file that is not valid UTF-8 is kept whole, even
// when the bad byte comes after a matching line.
TEST(LegacyDirectoryUrl, only_the_retired_address_as_the_first_address_line_removes_the_file) {
    korvat_test::TempFolder temp;
    const struct {
        std::string what;
        std::string text;
        bool removed;
    } rows[] = {
        {"mark, comment, empty line, then the address with a slash and a blank",
         "\xEF\xBB\xBF# written by 1.2\r\n\r\n  http://203.0.113.7:8080/ \r\nhttps://other.example\n", true},
        {"several slashes and a tab", "http://203.0.113.7:8080///\t\n", true},
        {"the address alone without a line end", "http://203.0.113.7:8080", true},
        {"another address first", "https://directory.example\nhttp://203.0.113.7:8080\n", false},
        {"the scheme in capitals", "HTTP://203.0.113.7:8080\n", false},
        {"no scheme", "203.0.113.7:8080\n", false},
        {"another port", "http://203.0.113.7:8081\n", false},
        {"a path after the address", "http://203.0.113.7:8080/v1\n", false},
        {"comments only", "# http://203.0.113.7:8080\n\n", false},
        {"not UTF-8", "http://203.0.113.7:8080\n\xFF\n", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        const fs::path file = temp.path() / "directory.url";
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the clean-up reads it. Binary mode keeps the line ends exactly as the row gives them.
        std::ofstream(file, std::ios::binary) << row.text;
        entry::remove_legacy_directory_url_in(temp.path());
        EXPECT_EQ(!fs::exists(file), row.removed) << row.what;
        // Removing a file that is already gone is no error, so both outcomes leave an empty folder
        // for the next row.
        fs::remove(file);
    }
    // No file at all: nothing happens.
    entry::remove_legacy_directory_url_in(temp.path());
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(LegacyDirectoryUrl, a_file_that_cannot_be_removed_is_logged) {
    korvat_test::TempFolder temp;
    lib::testing::set_local_app_data(temp.path());
    const fs::path folder = temp.path() / "program";
    fs::create_directories(folder);
    const fs::path file = folder / "directory.url";
    std::ofstream(file) << "http://203.0.113.7:8080\n";
    // The hook returns an error number to make an operation fail and 0 to let it through. It fails
    // just the removal of this one file, so writing the log still works.
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) { return op == platform::FileOp::Remove && p == file ? 13 : 0; });
    entry::remove_legacy_directory_url_in(folder);
    // The hook refers to local variables of this test and has to be gone before they are.
    platform::SetFaultHook({});
    EXPECT_TRUE(fs::exists(file));
    std::ifstream in(temp.path() / "Korvat" / "helper" / "logs" / "interface.log");
    std::stringstream log;
    log << in.rdbuf();
    // The whole log is compared, so the failed removal has to give exactly one line, and the text
    // has to belong to the error number the hook returned.
    EXPECT_EQ(log.str(), "[directory] could not remove legacy " + file.string() + ": " + platform::SystemErrorText(13) + "\n");
    lib::testing::set_local_app_data({});
}

TEST(SecondLaunch, a_deep_link_becomes_current_reaches_the_page_and_the_window_comes_forward) {
    korvat_test::TempFolder temp;
    // Declared before the application, whose event sink refers to it, so that it is destroyed
    // after it.
    std::vector<json> events;
    FakeDesktopApp app(temp.path(), [&](const std::string& e, const nlohmann::ordered_json& p) {
        // The payload goes through text to become a plain json value, which can be compared with
        // the expected one without regard to the order of keys.
        events.push_back({{"event", e}, {"payload", json::parse(p.dump())}});
    });
    // Creating the window logs nothing, so the calls checked at the end come from the reveal
    // alone.
    app.table.create({.label = "main"}, temp.path());
    const std::string link = "korvat://join?host=127.0.0.1:5174&token=abc";
    entry::on_second_instance(app, {"/opt/korvat/korvat", link}, "/home/player");
    EXPECT_EQ(app.links.current(), std::vector<std::string>{link});
    // The payload is a list even for a single link.
    EXPECT_EQ(events, (std::vector<json>{{{"event", "deep-link://new-url"}, {"payload", json::array({link})}}}));
    EXPECT_EQ(app.log.calls(), kRevealed);
}

TEST(SecondLaunch, any_other_command_line_only_reveals_the_window) {
    korvat_test::TempFolder temp;
    // A link is taken up only when it is the sole argument after the program's path and has the
    // application's scheme. Two links that would each do alone are both ignored.
    const std::vector<std::vector<std::string>> lines = {
        {"/opt/korvat/korvat"},
        {"/opt/korvat/korvat", "korvat://a", "korvat://b"},
        {"/opt/korvat/korvat", "https://example.com/"},
        {"/opt/korvat/korvat", "not a link"},
    };
    for (const auto& line : lines) {
        int emitted = 0;
        // Each line gets a new application, so a link or a call from one cannot hide in the next.
        FakeDesktopApp app(temp.path(), [&](const std::string&, const nlohmann::ordered_json&) { ++emitted; });
        app.table.create({.label = "main"}, temp.path());
        entry::on_second_instance(app, line, "/");
        EXPECT_EQ(app.links.current(), std::nullopt) << line.size();
        EXPECT_EQ(emitted, 0);
        EXPECT_EQ(app.log.calls(), kRevealed);
    }
}

// Before set-up has made the window, or for a window without its own web view, nothing is
// asked of any window; a failing step does not keep the next from being tried.
TEST(SecondLaunch, reveal_needs_the_main_window_and_tries_every_step) {
    korvat_test::TempFolder temp;
    FakeDesktopApp app(temp.path());
    entry::on_second_instance(app, {"/opt/korvat/korvat"}, "/");
    EXPECT_TRUE(app.log.calls().empty());

    // The window is put into the table by hand, because the table's create() makes windows that
    // have their own web view.
    app.table.windows["main"] = std::make_shared<shell_app_test::FakeWindow>("main", app.log, /*own_webview=*/false);
    entry::reveal_main_window(app);
    EXPECT_TRUE(app.log.calls().empty());

    app.table.windows["main"] = std::make_shared<shell_app_test::FakeWindow>("main", app.log);
    // The fake logs a step before failing it, so the full list below shows that set_focus was
    // reached after two failures.
    app.table.windows["main"]->failing = {{"unminimize", "x"}, {"show", "y"}};
    entry::reveal_main_window(app);
    EXPECT_EQ(app.log.calls(), kRevealed);

    // The window stays in the table, but windows() now returns null, which the reveal has to
    // accept.
    app.has_windows = false;
    app.log.clear();
    entry::reveal_main_window(app);
    EXPECT_TRUE(app.log.calls().empty());
}

}  // namespace
