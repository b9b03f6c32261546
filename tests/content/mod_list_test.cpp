// The server's mod list: what the reader takes and refuses, and the check every mod must pass
// before the cache folder is touched.
#include <gtest/gtest.h>

#include "content/content_sync.h"
#include "content/mod_list.h"
#include "base/session_state.h"
#include "base/ui_state.h"
#include "support/machine_fixture.h"

namespace content_test {
namespace {

using namespace korvat_test;
using ContentSync::Mod;

// Has the form of a SHA-256 digest, 64 hex digits. No file with this digest is needed, because
// these tests look only at the list.
const std::string kHash(64, 'a');

// All parts are inserted as raw JSON text. This lets a size be a quoted string or a fraction, but
// `extra` must begin with a comma, and a backslash in a name must already be escaped.
std::string Entry(const std::string& name, const std::string& size = "10", const std::string& extra = "") {
    return R"({"file_name":")" + name + R"(","file_size":)" + size + R"(,"hash":")" + kHash +
           R"(","hash_algorithm":"sha256")" + extra + "}";
}

// No link, no game: a list refused before anything is fetched needs neither. The notices for
// the player are kept.
class NoJoin final : public ContentSync::JoinSide {
public:
    std::vector<std::string> notices;

    // Questions are answered with no and sent messages are dropped, so only the notices leave a
    // trace.
    bool AwaitReply(Packet&) override { return false; }
    void SendJoinTarget() override {}
    void SendModList(const std::vector<std::string>&) override {}
    bool AskGameReady() override { return false; }
    void SendNotice(const std::string& text) override { notices.push_back(text); }
    bool TakeGameConfirmed() override { return false; }
    std::filesystem::path UserFolder() override { return {}; }
};

// Looks through all lines collected so far, so a test with several cases has to clear them in
// between if it expects a line to be missing.
bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    for (const auto& line : g_lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class ModListTest : public MachineTest {};

TEST_F(ModListTest, empty_array_gives_no_mods_and_non_arrays_are_refused_without_a_member_line) {
    // Starts with one mod in the list, so that an empty result shows the reader cleared it and did
    // not merely add nothing.
    std::vector<Mod> mods{Mod{}};
    EXPECT_TRUE(ContentSync::ParseModList("[]", mods));
    EXPECT_TRUE(mods.empty());
    // The first two are valid JSON but no arrays. The others are not valid JSON: neither a
    // trailing comma, nor an empty text, nor a comment is accepted.
    for (const char* text : {"{}", "5", "[1,]", "", "/*x*/[]"}) {
        EXPECT_FALSE(ContentSync::ParseModList(text, mods)) << text;
        EXPECT_TRUE(mods.empty());
    }
    EXPECT_FALSE(Logged("bad mod list: "));
}

TEST_F(ModListTest, a_member_of_the_wrong_type_refuses_the_whole_list) {
    struct Case {
        std::string text;
        bool member_line;
    };
    // A member that is no object, a missing hash, and a wrong type of "protected" or of the size
    // give the member line. A wrong type of "url" refuses the list without it.
    const std::vector<Case> cases = {
        {"[" + Entry("a.zip") + ",5]", true},
        {R"([{"file_name":"a.zip","file_size":1,"hash_algorithm":"sha256"}])", true},
        {"[" + Entry("a.zip", "10", R"(,"protected":"yes")") + "]", true},
        {"[" + Entry("a.zip", "10", R"(,"url":5)") + "]", false},
        {"[" + Entry("a.zip", "\"10\"") + "]", true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_lines_mutex);
            // Logged searches every line kept, so a line from the case before would hide that this
            // one wrote none.
            g_lines.clear();
        }
        std::vector<Mod> mods;
        EXPECT_FALSE(ContentSync::ParseModList(c.text, mods)) << c.text;
        // In the first case a good entry stands before the bad one. It must not stay in the
        // result, since a list is taken whole or not at all.
        EXPECT_TRUE(mods.empty());
        EXPECT_EQ(Logged("bad mod list: "), c.member_line) << c.text;
    }
}

TEST_F(ModListTest, members_become_the_record_with_their_defaults) {
    std::vector<Mod> mods;
    // The unknown member "other" is ignored, the scheme of a URL may be in upper case, and an
    // empty URL counts as none. Without "protected" the mod is not protected.
    ASSERT_TRUE(ContentSync::ParseModList(
        "[" + Entry("a.zip", "5000", R"(,"protected":true,"url":"HTTPS://cdn/a.zip","other":1)") + "," +
            Entry("b.zip", "7", R"(,"url":"")") + "]",
        mods));
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0].file_size, 5000u);
    EXPECT_TRUE(mods[0].is_protected);
    EXPECT_TRUE(mods[0].HasUrl());
    EXPECT_FALSE(mods[1].is_protected);
    EXPECT_FALSE(mods[1].HasUrl());
}

TEST_F(ModListTest, floating_point_sizes_are_truncated_and_only_negative_infinite_or_huge_ones_refused) {
    struct Case {
        const char* size;
        bool parses;
        std::uint64_t value;
    };
    // Fractions are cut off, so 0.5 becomes 0. The value 18446744073709549568 is 2^64 - 2048, the
    // largest double below 2^64, while 2^64 itself no longer fits. The integer -1 is taken and
    // wraps to 2^64 - 1, which the size limit in ValidateMod then refuses; -1.0 and -0.5 are
    // refused by the reader already.
    const std::vector<Case> cases = {
        {"5000.0", true, 5000},  {"1.9", true, 1},       {"0.5", true, 0},
        {"4999.999", true, 4999}, {"1.8446744073709550e19", true, 18446744073709549568ull},
        {"-1.0", false, 0},      {"1e30", false, 0},     {"-0.5", false, 0},
        {"18446744073709551616.0", false, 0},           {"-1", true, 18446744073709551615ull},
    };
    for (const auto& c : cases) {
        std::vector<Mod> mods;
        EXPECT_EQ(ContentSync::ParseModList("[" + Entry("a.zip", c.size) + "]", mods), c.parses) << c.size;
        if (c.parses) {
            EXPECT_EQ(mods.at(0).file_size, c.value) << c.size;
        }
    }
}

TEST_F(ModListTest, validation_table_gives_the_reason_of_the_first_failing_step) {
    const std::string traversal = "file name contains path separators or traversal";
    const std::string forbidden = "file name contains forbidden characters";
    const std::string device = "file name is a reserved device name";
    struct Case {
        // A std::string and not a C string, because one name contains a NUL byte and is built with
        // an explicit length.
        std::string name;
        std::uint64_t size;
        std::string hash;
        std::string algorithm;
        std::string reason;  // empty: passes
    };
    // The limits are checked on both sides. A name may have 255 bytes: 251 + 4 passes, 252 + 4
    // does not. The size may be 34359738368, which is 32 GiB, and not one byte more. Where a name
    // breaks several rules, the row fixes the order: the one beginning with two backslashes also
    // holds a question mark and a colon, yet it is reported as traversal.
    const std::vector<Case> cases = {
        {"KORVAT.ZIP", 1, kHash, "sha256", "the Korvat client mod is reserved"},
        {"korvat.zip.zip", 1, kHash, "sha256", ""},
        {"", 1, kHash, "sha256", "invalid file name length"},
        {std::string(252, 'a') + ".zip", 1, kHash, "sha256", "invalid file name length"},
        {std::string(251, 'a') + ".zip", 1, kHash, "sha256", ""},
        {"a/b.zip", 1, kHash, "sha256", traversal},
        {"a\\b.zip", 1, kHash, "sha256", traversal},
        {"a..b.zip", 1, kHash, "sha256", traversal},
        {".zip", 1, kHash, "sha256", traversal},
        {".hidden.zip", 1, kHash, "sha256", traversal},
        {std::string("a\0b.zip", 7), 1, kHash, "sha256", forbidden},
        {"a\rb.zip", 1, kHash, "sha256", forbidden},
        {"a\nb.zip", 1, kHash, "sha256", forbidden},
        {"a\tb.zip", 1, kHash, "sha256", forbidden},
        {"a\"b.zip", 1, kHash, "sha256", forbidden},
        {"a|b.zip", 1, kHash, "sha256", forbidden},
        {"a<b.zip", 1, kHash, "sha256", forbidden},
        {"a>b.zip", 1, kHash, "sha256", forbidden},
        {"c:b.zip", 1, kHash, "sha256", forbidden},
        {"a*b.zip", 1, kHash, "sha256", forbidden},
        {"a?b.zip", 1, kHash, "sha256", forbidden},
        {"a\x01" "b.zip", 1, kHash, "sha256", ""},
        {"a.zip.", 1, kHash, "sha256", "file name ends in a dot or space"},
        {"a.zip ", 1, kHash, "sha256", "file name ends in a dot or space"},
        {"a .zip", 1, kHash, "sha256", ""},
        {"x.zip", 1, kHash, "sha256", ""},
        {"Mod.ZIP", 1, kHash, "sha256", ""},
        {"\xc3\x84pfel.zip", 1, kHash, "sha256", ""},
        {"a.rar", 1, kHash, "sha256", "not a .zip file"},
        {"zip", 1, kHash, "sha256", "not a .zip file"},
        {"a.zip", 0, kHash, "sha256", "announced size 0 is out of bounds"},
        {"a.zip", 34359738368ull, kHash, "sha256", ""},
        {"a.zip", 34359738369ull, kHash, "sha256", "announced size 34359738369 is out of bounds"},
        {"a.zip", 18446744073709551615ull, kHash, "sha256", "announced size 18446744073709551615 is out of bounds"},
        {"a.zip", 1, kHash, "SHA256", "unsupported hash algorithm 'SHA256'"},
        {"a.zip", 1, kHash, "sha-256", "unsupported hash algorithm 'sha-256'"},
        {"a.zip", 1, std::string(64, 'F'), "sha256", ""},
        {"a.zip", 1, std::string(63, 'a'), "sha256", "invalid sha256 hash"},
        {"a.zip", 1, std::string(65, 'a'), "sha256", "invalid sha256 hash"},
        {"a.zip", 1, std::string(63, 'a') + "g", "sha256", "invalid sha256 hash"},
        {"con.zip", 1, kHash, "sha256", device},
        {"COM1.zip", 1, kHash, "sha256", device},
        {"lpt9.tar.zip", 1, kHash, "sha256", device},
        {"nul.zip", 1, kHash, "sha256", device},
        // Windows drops trailing blanks before the extension and knows the console's own names.
        {"con .zip", 1, kHash, "sha256", device},
        {"CONOUT$.zip", 1, kHash, "sha256", device},
        {"\\\\?\\C:\\x.zip", 1, kHash, "sha256", traversal},
        {"a.zip:stream.zip", 1, kHash, "sha256", forbidden},
        {"com10.zip", 1, kHash, "sha256", ""},
        {"console.zip", 1, kHash, "sha256", ""},
        {"com0.zip", 1, kHash, "sha256", device},  // COM0 and LPT0 are devices too
    };
    for (const auto& c : cases) {
        Mod mod;
        mod.file_name = c.name;
        mod.file_size = c.size;
        mod.hash = c.hash;
        mod.hash_algorithm = c.algorithm;
        std::string reason;
        EXPECT_EQ(ContentSync::ValidateMod(mod, reason), c.reason.empty()) << c.name;
        // Compared for passing mods too, so the reason must stay empty when nothing is wrong.
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

TEST_F(ModListTest, names_that_differ_only_in_letter_case_refuse_the_list) {
    std::vector<Mod> mods;
    // Two names that differ only in case would be one file on Windows, and the managed-mod
    // manifest keys both by the same lower-case name.
    ASSERT_TRUE(ContentSync::ParseModList("[" + Entry("Map.zip") + "," + Entry("other.zip") + "," + Entry("MAP.zip") + "]", mods));
    // 99 lies outside the list of three, so the check below shows that the index was really set.
    // The later of the two clashing names is reported, MAP.zip at index 2, and not the first.
    std::size_t bad = 99;
    std::string reason;
    EXPECT_FALSE(ContentSync::ValidateModList(mods, bad, reason));
    EXPECT_EQ(bad, 2u);
    EXPECT_NE(reason.find("letter case"), std::string::npos);
}

// The unfit mod stands second, behind a good one. All mods must therefore be checked before work
// on the first begins, or the cache folder would already exist.
TEST_F(ModListTest, a_bad_mod_anywhere_in_the_list_stops_the_join_before_the_cache_folder_exists) {
    const fs::path cache = temp.path() / "cache";
    Core::SetCacheFolder(cache);
    for (const std::string bad : {"..\\evil.zip", "con.zip", "Korvat.zip", "a.exe"}) {
        // The iteration before ended with the flag raised. Without the reset, the check below
        // would pass even if this refusal did not raise it.
        Session::CurrentState().terminate = false;
        std::vector<Mod> mods;
        // Only the name with a backslash needs a form of its own: in JSON it must be written twice
        // to be read as one. The notice and the log line then show it single again.
        ASSERT_TRUE(ContentSync::ParseModList("[" + Entry("fine.zip") + "," + Entry(bad == "..\\evil.zip" ? "..\\\\evil.zip" : bad) + "]", mods));
        NoJoin join;
        EXPECT_FALSE(ContentSync::PrepareMods(mods, join)) << bad;
        EXPECT_EQ(join.notices, std::vector<std::string>{"Invalid mod \"" + bad + "\""});
        EXPECT_TRUE(Session::CurrentState().terminate.load());
        // The fixture has set this path but not created the folder, so its absence shows that the
        // refusal came before any work on disk.
        EXPECT_FALSE(fs::exists(cache)) << bad;
        std::string detail;
        // The player gets the same text twice, as a notice through the join side and as the detail
        // of the Disconnected state.
        EXPECT_EQ(UiState::Get(detail), UiState::Disconnected);
        EXPECT_EQ(detail, "Invalid mod \"" + bad + "\"");
        EXPECT_TRUE(Logged("Rejecting mod \"" + bad + "\": "));
        EXPECT_TRUE(Logged("connection terminated"));
    }
    // The session state is shared by the whole process, so a raised flag would look like an ended
    // session to the tests that follow.
    Session::CurrentState().terminate = false;
}

TEST_F(ModListTest, an_empty_list_prepares_nothing_and_makes_no_cache_folder) {
    Core::SetCacheFolder(temp.path() / "cache");
    NoJoin join;
    // No mods is a success and not a refusal, so the join may go on.
    EXPECT_TRUE(ContentSync::PrepareMods({}, join));
    EXPECT_FALSE(fs::exists(temp.path() / "cache"));
}

}  // namespace
}  // namespace content_test
