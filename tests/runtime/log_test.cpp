// The log line format, the stripping of colour sequences, the escaping of control characters,
// and the file's life from one run to the next.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "korvat/core_api.h"
#include "base/launcher.h"
#include "base/log.h"
#include "sink_capture.h"
#include "support/temp_folder.h"

namespace {

// A std::string rather than a literal, so the expected lines can be joined with +. The bytes are
// spelled out so that the value does not depend on the encoding assumed for this source.
const std::string kSep = "\xE2\x80\xBA";  // U+203A

// After the time come two spaces, the tag padded to six places, one space, the separator and one
// more space, which stays even when the message is empty. A complete colour sequence goes with its
// parameters, while a lone escape byte goes alone: escape, x, b leaves "xb". In "[?25h" the
// question mark is not taken as a parameter, so the removal ends after it and "25h" remains.
TEST(LogLine, has_the_time_a_six_wide_tag_the_separator_and_the_cleaned_message) {
    struct {
        Log::Category category;
        std::string message;
        std::string line;
    } cases[] = {
        {Log::Category::Core, "hello", "12:34:56  Core   " + kSep + " hello"},
        {Log::Category::Game, "g", "12:34:56  Game   " + kSep + " g"},
        {Log::Category::Net, "n", "12:34:56  Net    " + kSep + " n"},
        {Log::Category::Mods, "m", "12:34:56  Mods   " + kSep + " m"},
        {Log::Category::Warn, "w", "12:34:56  Warn   " + kSep + " w"},
        {Log::Category::Error, "e", "12:34:56  Error  " + kSep + " e"},
        {Log::Category::Debug, "d", "12:34:56  Debug  " + kSep + " d"},
        {Log::Category::Core, "", "12:34:56  Core   " + kSep + " "},
        {Log::Category::Core, "\x1b[1;33m\x1b[0m", "12:34:56  Core   " + kSep + " "},
        {Log::Category::Core, "\x1b[1;33mword\x1b[0m", "12:34:56  Core   " + kSep + " word"},
        {Log::Category::Core, "end\x1b", "12:34:56  Core   " + kSep + " end"},
        {Log::Category::Core, "a\x1bxb", "12:34:56  Core   " + kSep + " axb"},
        {Log::Category::Core, "\x1b[?25h", "12:34:56  Core   " + kSep + " 25h"},
        {Log::Category::Core, Log::Highlight("value"), "12:34:56  Core   " + kSep + " value"},
        {Log::Category::Core, "tab\tstays", "12:34:56  Core   " + kSep + " tab\tstays"},
        {Log::Category::Core, "\xD0\x9F\xD1\x80\xD0\xB8", "12:34:56  Core   " + kSep + " \xD0\x9F\xD1\x80\xD0\xB8"},
    };
    // The message is streamed so that a failure tells which row it came from.
    for (const auto& c : cases) EXPECT_EQ(Log::FormatLine("12:34:56", c.category, c.message), c.line) << c.message;
}

TEST(LogLine, a_message_from_outside_cannot_forge_further_lines) {
    // The text imitates a line end followed by a complete log line, then adds two control bytes
    // that have no short escape.
    const std::string forged = "server says bye\r\n12:00:00  Core   " + kSep + " fake\x01\x7f";
    const std::string line = Log::FormatLine("12:34:56", Log::Category::Net, forged);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // Carriage return and line feed become the visible pairs \r and \n, the other two bytes become
    // \x01 and \x7f, and the separator inside the message passes unchanged. The imitation thus
    // stays within the one Net line.
    EXPECT_EQ(line, "12:34:56  Net    " + kSep + " server says bye\\r\\n12:00:00  Core   " + kSep + " fake\\x01\\x7f");
}

TEST(LogLine, strips_utf16_the_same_way_and_replaces_invalid_utf16) {
    EXPECT_EQ(Log::StripAnsi(std::u16string(u"\x1b[97mx\x1b[0m\x1b")), u"x");
    EXPECT_EQ(Log::StripAnsi(std::u16string(u"\x1b[?1h")), u"1h");
    EXPECT_EQ(Log::Highlight(std::u16string(u"v")), u"\x1b[97mv\x1b[0m");

    korvat_test::TempFolder folder;
    // Points the log file into the temporary folder before Log::Warn writes, so the test leaves
    // nothing beside the test program.
    LauncherDirectory(folder.path() / "x");
    runtime_test::StartCapture();
    std::u16string lone = u"a";
    lone += static_cast<char16_t>(0xD800);
    lone += u"b\x1b[1mc";
    Log::Warn(lone);
    ASSERT_EQ(runtime_test::Logs().size(), 1u);
    // The lone surrogate turns into one U+FFFD, and the colour sequence after it is still removed.
    // The literal is split because b and c are hex digits and would otherwise be read as part of
    // \xBD.
    EXPECT_EQ(runtime_test::MessageOf(runtime_test::Logs()[0]), "a\xEF\xBF\xBD" "bc");
    core_set_sinks(nullptr, nullptr);
}

TEST(LogTime, is_two_digit_hours_minutes_seconds) {
    const std::string t = Log::TimeOfDay();
    // Fatal, because the checks below index into the string and take a part of it.
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t[2], ':');
    EXPECT_EQ(t[5], ':');
    EXPECT_LT(std::stoi(t.substr(0, 2)), 24);
}

// Reads in binary mode so that line ends are compared as written. A file that cannot be opened
// gives an empty string.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LogFile, lines_before_open_go_to_the_old_file_which_open_then_truncates) {
    korvat_test::TempFolder folder;
    // The log folder is made beside "x", not under it: the file is expected at logs/launcher.log
    // in the temporary folder itself.
    LauncherDirectory(folder.path() / "x");
    std::filesystem::create_directories(folder.path() / "logs");
    // The stream is a temporary, so the text is flushed and the file closed before the logger
    // writes to it.
    std::ofstream(folder.path() / "logs" / "launcher.log", std::ios::binary) << "earlier run\n";
    Log::Core("before open");
    // The old text must survive a line logged before Open, so such a line is appended.
    EXPECT_NE(ReadAll(Log::FilePath()).find("earlier run\n"), std::string::npos);
    EXPECT_NE(ReadAll(Log::FilePath()).find("before open\n"), std::string::npos);
    Log::Open();
    Log::Core("after open");
    // Read before Log::Close, so the line must have reached the file when it was logged and not at
    // closing.
    const std::string content = ReadAll(folder.path() / "logs" / "launcher.log");
    EXPECT_EQ(content.find("earlier run"), std::string::npos);
    EXPECT_EQ(content.find("before open"), std::string::npos);
    EXPECT_NE(content.find("Core   " + kSep + " after open\n"), std::string::npos);
    Log::Close();
}

TEST(LogFile, a_log_folder_that_cannot_be_made_still_lets_every_line_reach_the_sink) {
    korvat_test::TempFolder folder;
    // A regular file with the folder's name makes creating the folder fail on any system, without
    // changing permissions.
    std::ofstream(folder.path() / "logs") << "a file where the folder should be";
    LauncherDirectory(folder.path() / "x");
    runtime_test::StartCapture();
    Log::Open();
    Log::Core("still here");
    const auto logs = runtime_test::Logs();
    // Two lines: Open reports its own failure through the sink, then the ordinary line follows.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(runtime_test::MessageOf(logs[0]), "Could not create the log file " + Log::FilePath().string());
    EXPECT_EQ(runtime_test::MessageOf(logs[1]), "still here");
    core_set_sinks(nullptr, nullptr);
}

}  // namespace
