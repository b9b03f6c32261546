// The rules that pick the game out of a process snapshot, and the texts of the game's start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/process_list.h"
#include "platform/process.h"

namespace {

using Game::ProcessEntry;

// Checks the rules on made-up process lists and strings, so no process is started. The first tests
// cover the path and name comparisons, the next ones the choice of the game and of its stub, where
// pid 0 stands for none found. The last two cover command-line quoting, once against fixed texts
// and once by splitting a joined line again with SplitLikeTheCRuntime. In kNames the game's image
// comes first and the stub's second.
const Game::ImageNames kNames{"BeamNG.drive.x64.exe", "BeamNG.drive.exe"};
const std::filesystem::path kFolder = "/games/BeamNG.drive/";

// An empty path stands for a process whose path is unknown, which the rules treat differently from
// a path outside the folder.
ProcessEntry Game64(std::uint32_t pid, std::uint32_t parent, const std::string& path) {
    return {pid, parent, "BeamNG.drive.x64.exe", path};
}
// The parent is fixed because the search for a stub is given no parent to compare with.
ProcessEntry Stub(std::uint32_t pid, const std::string& path) { return {pid, 1, "BeamNG.drive.exe", path}; }

// A shared beginning is not enough: BeamNG.drive2 starts with the folder's name, but a 2 follows
// where a separator must be. Dot parts are resolved first, so BeamNG.drive/../other counts as
// /games/other. The folder is not under itself, and an empty folder or the bare root holds
// nothing, so a missing setting cannot match every process.
TEST(IsPathUnder, needs_a_separator_after_the_folder_and_ignores_case) {
    struct Case {
        const char* path;
        const char* folder;
        bool under;
    } cases[] = {
        {"/games/BeamNG.drive/Bin64/BeamNG.drive.x64.exe", "/games/BeamNG.drive/", true},
        {"/games/BeamNG.drive/Bin64/BeamNG.drive.x64.exe", "/games/BeamNG.drive", true},
        {"/GAMES/beamng.DRIVE/x.exe", "/games/BeamNG.drive//", true},
        {"/games/BeamNG.drive2/x.exe", "/games/BeamNG.drive", false},
        {"/games/BeamNG.drive", "/games/BeamNG.drive/", false},
        {"/games/BeamNG.drive/../other/x.exe", "/games/BeamNG.drive", false},
        {"/games/./BeamNG.drive/x.exe", "/games/BeamNG.drive", true},
        {"C:\\Games\\BeamNG.drive\\Bin64\\x.exe", "C:\\Games\\BeamNG.drive\\", true},
        {"/x.exe", "", false},
        {"/x.exe", "/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Game::IsPathUnder(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

// Only the last path part counts, after either kind of separator, and it must match as a whole:
// .bak at the end fails, and so does a file named other inside a folder that bears the image name.
TEST(ImageNameIs, compares_the_file_name_without_regard_to_case) {
    EXPECT_TRUE(Game::ImageNameIs("/g/Bin64/beamng.drive.X64.EXE", "BeamNG.drive.x64.exe"));
    EXPECT_TRUE(Game::ImageNameIs("C:\\g\\BeamNG.drive.exe", "BeamNG.drive.exe"));
    EXPECT_TRUE(Game::ImageNameIs("BeamNG.drive.exe", "BeamNG.drive.exe"));
    EXPECT_FALSE(Game::ImageNameIs("/g/BeamNG.drive.exe.bak", "BeamNG.drive.exe"));
    EXPECT_FALSE(Game::ImageNameIs("/g/BeamNG.drive.exe/other", "BeamNG.drive.exe"));
}

// A parent of 0 means that no stub is known. With parent 42, pid 8 wins although it lies outside
// and pid 7 lies in the folder. Two candidates outside give 0, since nothing tells them apart. The
// outside mark needs a known path, so an empty one is never marked.
TEST(FindGameProcess, picks_the_game_by_parent_then_folder_then_unknown_path_then_the_only_one) {
    struct Case {
        const char* name;
        std::vector<ProcessEntry> list;
        std::uint32_t parent;
        std::uint32_t pid;
        bool outside;
    } cases[] = {
        {"nothing running", {}, 0, 0, false},
        {"only a stub", {Stub(5, "/games/BeamNG.drive/BeamNG.drive.exe")}, 0, 0, false},
        {"under the folder wins over an unknown path",
         {Game64(7, 1, ""), Game64(8, 1, "/games/BeamNG.drive/Bin64/BeamNG.drive.x64.exe")}, 0, 8, false},
        {"unknown path wins over one outside",
         {Game64(7, 1, "/elsewhere/BeamNG.drive.x64.exe"), Game64(9, 1, "")}, 0, 9, false},
        {"the only one outside is taken, marked", {Game64(7, 1, "/elsewhere/BeamNG.drive.x64.exe")}, 0, 7, true},
        {"two outside: none",
         {Game64(7, 1, "/elsewhere/BeamNG.drive.x64.exe"), Game64(8, 1, "/other/BeamNG.drive.x64.exe")}, 0, 0, false},
        {"the stub's child wins, marked when outside",
         {Game64(7, 1, "/games/BeamNG.drive/Bin64/BeamNG.drive.x64.exe"), Game64(8, 42, "/elsewhere/BeamNG.drive.x64.exe")},
         42, 8, true},
        {"the stub's child with an unknown path is not marked", {Game64(8, 42, "")}, 42, 8, false},
        {"no child of the stub: the folder rule applies",
         {Game64(8, 1, "/games/BeamNG.drive/Bin64/BeamNG.drive.x64.exe")}, 42, 8, false},
    };
    for (const auto& c : cases) {
        const auto found = Game::FindGameProcess(c.list, kFolder, c.parent, kNames);
        EXPECT_EQ(found.pid, c.pid) << c.name;
        EXPECT_EQ(found.outside_game_folder, c.outside) << c.name;
    }
}

// Without a folder there is nothing to measure paths against: the first entry is taken and not
// marked, where the same two entries with an unrelated folder set would give 0.
TEST(FindGameProcess, without_a_game_folder_takes_the_first_game) {
    const std::vector<ProcessEntry> list{Game64(7, 1, "/a/BeamNG.drive.x64.exe"), Game64(8, 1, "/b/BeamNG.drive.x64.exe")};
    const auto found = Game::FindGameProcess(list, "", 0, kNames);
    EXPECT_EQ(found.pid, 7u);
    EXPECT_FALSE(found.outside_game_folder);
}

// Stricter than the search for the game: a stub known to be outside is refused even when it is the
// only one. One with an unknown path is taken only if none lies under the folder.
TEST(FindStubProcess, prefers_a_stub_under_the_folder_and_skips_those_outside) {
    EXPECT_EQ(Game::FindStubProcess({}, kFolder, kNames), 0u);
    EXPECT_EQ(Game::FindStubProcess({Stub(5, "/elsewhere/BeamNG.drive.exe")}, kFolder, kNames), 0u);
    EXPECT_EQ(Game::FindStubProcess({Stub(5, ""), Stub(6, "/games/BeamNG.drive/BeamNG.drive.exe")}, kFolder, kNames), 6u);
    EXPECT_EQ(Game::FindStubProcess({Stub(5, "/elsewhere/BeamNG.drive.exe"), Stub(6, "")}, kFolder, kNames), 6u);
    EXPECT_EQ(Game::FindStubProcess({Game64(5, 1, "/games/BeamNG.drive/BeamNG.drive.x64.exe")}, kFolder, kNames), 0u);
}

// Expected texts as the Windows command-line rules read them back (the examples of the C
// runtime's documentation on parsing arguments, written the other way round).
TEST(QuoteCommandLineArgument, quotes_only_what_the_command_line_rules_would_split_or_unescape) {
    // Backslashes are doubled only in front of a quote. One backslash and a quote become three
    // backslashes and a quote. The path ending in a backslash gets a second one because the
    // closing quote follows it, while the pair before b stays a pair. An empty argument needs its
    // two quotes or it would vanish from the line.
    struct Case {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"-gfx", "-gfx"},
        {"dx11", "dx11"},
        {"C:\\path\\file", "C:\\path\\file"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a\\\\b c", "\"a\\\\b c\""},
        {"\"", "\"\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::QuoteCommandLineArgument(c.argument), c.quoted) << c.argument;
}

// How a program of the C runtime splits its command line, written from the documented rules
// (2n backslashes and a quote: n backslashes and a quote toggle; 2n+1: n backslashes and a
// literal quote; backslashes elsewhere are literal; blanks outside quotes split).
std::vector<std::string> SplitLikeTheCRuntime(const std::string& line) {
    std::vector<std::string> out;
    std::string current;
    // The flag have tells an empty quoted argument from no argument at all; testing current for
    // emptiness would lose the former.
    bool in_quotes = false, have = false;
    // There is no step in the loop head: each branch moves i itself, as a run of backslashes takes
    // several characters at once.
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\') ++n, ++i;
            if (i < line.size() && line[i] == '"') {
                // Three backslashes and a quote give one backslash and a literal quote. With four,
                // two are added and the quote is left unread, so the next turn toggles on it.
                current.append(n / 2, '\\');
                if (n % 2) {
                    current += '"';
                    ++i;
                }
            } else {
                current.append(n, '\\');
            }
            have = true;
        } else if (c == '"') {
            in_quotes = !in_quotes;
            have = true;
            ++i;
        } else if ((c == ' ' || c == '\t') && !in_quotes) {
            // Several blanks in a row end one argument only and add no empty ones.
            if (have) out.push_back(current);
            current.clear();
            have = false;
            ++i;
        } else {
            current += c;
            have = true;
            ++i;
        }
    }
    // The last argument has no blank after it to end it.
    if (have) out.push_back(current);
    return out;
}

// Comparing whole lists also catches an argument that was lost, split or merged with its
// neighbour.
TEST(QuoteCommandLineArgument, a_joined_line_splits_back_into_the_same_arguments) {
    const std::vector<std::string> arguments{"-gfx", "", "two words", "end\\", "mid\\\"dle", "\\\\\"", " ",
                                             "x\\y", "\"quoted\"", "a\tb", "trail \\\\"};
    std::string line;
    for (const auto& a : arguments) line += (line.empty() ? "" : " ") + platform::QuoteCommandLineArgument(a);
    EXPECT_EQ(SplitLikeTheCRuntime(line), arguments) << line;
}

}  // namespace
