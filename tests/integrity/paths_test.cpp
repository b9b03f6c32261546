// The text forms and tests on paths that every comparison of a check relies on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integrity/paths.h"

using namespace Integrity;

TEST(PathForms, keys_entry_paths_and_manifest_paths_follow_their_rules) {
    EXPECT_EQ(KeyOf("//Lua\\Ge/Main.LUA"), "/lua/ge/main.lua");
    EXPECT_EQ(KeyOf(""), "/");
    EXPECT_EQ(EntryPathOf("\\\\Art/X.dds"), "/Art/X.dds");
    EXPECT_EQ(ManifestPathKey("/\\content\\Vehicles.zip"), "content/Vehicles.zip");
    EXPECT_EQ(NormalizeKey("/Games/BeamNG/"), NormalizeKey("/games/beamng"));
    EXPECT_EQ(NormalizeKey("/a/./b/../c//"), "/a/c");
}

TEST(PathForms, inside_means_strictly_below_and_never_a_sibling_with_a_longer_name) {
    EXPECT_TRUE(IsInside("/g/game/logs", "/g/game"));
    EXPECT_TRUE(IsInside("/g/GAME/logs/", "/g/game/"));
    EXPECT_FALSE(IsInside("/g/game", "/g/game"));
    EXPECT_FALSE(IsInside("/g/game2", "/g/game"));
    EXPECT_TRUE(IsInside("/etc", "/"));
    EXPECT_EQ(RelativeKey(NormalizeKey("/g/game"), "/g/game/Logs/"), "Logs");
}

TEST(PathTests, escaping_and_unsafe_listed_paths_are_refused) {
    const struct {
        const char* path;
        bool escapes;
    } rows[] = {
        {"lua/ge/main.lua", false},
        {"/lua/ge/main.lua", false},        // the lists' own leading separator
        {"a/..b/c", false},                 // only begins with two dots
        {"a/../b", true},
        {"..\\b", true},
        {"a\\..", true},
        {"C:/Windows", true},
        {"c:x", true},
        {"lua/x.lua:stream", true},
        {"//server/share/x", true},
        {"\\\\?\\C:\\x", true},
        {"\\\\.\\pipe\\x", true},
        {"lua/con", true},
        {"lua/Nul.txt", true},
        {"COM1", true},
        {"lpt9.log", true},
        {"lua/console.lua", false},
        {"lua/com10", false},
        {"a/.. /b", true},                  // Windows drops the trailing blank
        {"a/.../b", true},
        {"./a", false},
    };
    for (const auto& r : rows) EXPECT_EQ(PathEscapes(r.path), r.escapes) << r.path;
    EXPECT_TRUE(PathEscapes(std::string("lua/a\0b", 7)));
    EXPECT_TRUE(PathEscapes("lua/a\nb"));
    EXPECT_TRUE(PathEscapes("lua/a\x7f"));
}

TEST(PathTests, globs_keep_stars_inside_a_folder_and_double_stars_across) {
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } rows[] = {
        {"*.log", "crash.log", true},
        {"*.log", "logs/crash.log", false},
        {"**.log", "logs/deep/crash.log", true},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"*", "", true},
        {"*", "x/y", false},
        {"**", "x/y", true},
        {"settings/*.json", "settings/a.json", true},
        {"settings/*.json", "settings/sub/a.json", false},
        // Only the latest star backtracks: the double star cannot take more once the single
        // star has been reached.
        {"**/x*.txt", "a/xb/xc.txt", false},
        {"**/x*.txt", "a/b/xc.txt", true},
    };
    for (const auto& r : rows) EXPECT_EQ(GlobMatch(r.pattern, r.text), r.match) << r.pattern << " ~ " << r.text;
}

TEST(PathTests, volatile_patterns_name_folders_file_names_or_whole_paths) {
    const std::vector<std::string> globs = {"SETTINGS/", "*.tmp", "levels/*.cache"};
    EXPECT_TRUE(MatchesVolatile(globs, "/Settings/a/b.json"));
    EXPECT_TRUE(MatchesVolatile(globs, "settings\\x"));
    EXPECT_TRUE(MatchesVolatile(globs, "deep/down/x.TMP"));
    EXPECT_TRUE(MatchesVolatile(globs, "levels/a.cache"));
    EXPECT_FALSE(MatchesVolatile(globs, "levels/a/b.cache"));
    EXPECT_FALSE(MatchesVolatile(globs, ""));
}

TEST(PathTests, crc32_reads_hex_with_or_without_prefix_and_bounded_integers) {
    using nlohmann::json;
    const struct {
        json value;
        bool ok;
        std::uint32_t crc;
    } rows[] = {
        {"0XFFFFFFFF", true, 0xFFFFFFFF}, {"ffffffff", true, 0xFFFFFFFF}, {4294967295u, true, 0xFFFFFFFF},
        {"0x1a", true, 0x1a},             {"1A", true, 0x1a},             {26, true, 0x1a},
        {"0x", false, 0},                 {"123456789", false, 0},        {4294967296u, false, 0},
        {-1, false, 0},                   {1.5, false, 0},                {"", false, 0},
        {"0xg1", false, 0},               {json::array(), false, 0},
    };
    for (const auto& r : rows) {
        std::uint32_t crc = 0;
        EXPECT_EQ(ReadCrc32(r.value, crc), r.ok) << r.value.dump();
        if (r.ok) {
            EXPECT_EQ(crc, r.crc) << r.value.dump();
        }
    }
}

TEST(PathTests, sha256_hex_must_be_64_lower_case_digits) {
    std::string out;
    EXPECT_TRUE(IsSha256Hex(std::string(64, 'a'), out));
    EXPECT_FALSE(IsSha256Hex(std::string(64, 'A'), out));
    EXPECT_FALSE(IsSha256Hex(std::string(63, 'a'), out));
    EXPECT_TRUE(StartsWithAny("/LUA/x", {"/lua/", "/ui/"}));
    EXPECT_FALSE(StartsWithAny("/art/x", {"/lua/", "/ui/"}));
}
