// The mod cache folder on disk: hand-dropped archives renamed to their digest-bearing names,
// duplicates of a copy already there deleted, and the adoption of an archive for a missing mod,
// by-name candidates first and never one whose digest differs. Digests come from sha256sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "content/mod_cache.h"
#include "support/command_output.h"
#include "support/machine_fixture.h"

namespace content_test {
namespace {

using namespace korvat_test;

// Cuts the digest, 64 lower-case hex digits, from the start of the tool's output.
std::string Sha256sum(const fs::path& file) {
    return CommandOutput("sha256sum " + ShellQuote(file.string())).substr(0, 64);
}

// Bytes of one size whose digests differ by `seed`.
std::string Bytes(char seed, std::size_t size = 4096) {
    // Byte i is the seed plus i % 13, so two seeds differ at every position. A shorter size gives
    // the beginning of the longer one: Bytes('m', 100) equals the first 100 bytes of Bytes('m').
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 13));
    return bytes;
}

// Picks the log lines about renamed and adopted archives, so that their number can be checked
// whatever else was logged. The lock is held while the shared lines are read, and copies are
// returned.
std::vector<std::string> ModLines() {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> guard(g_lines_mutex);
    for (const auto& line : g_lines)
        if (line.find("hash assigned") != std::string::npos || line.find("adopted") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// Searches only what ModLines lets through, so a text from any other log line is never found here.
bool AnyLineHas(const std::string& text) {
    for (const auto& line : ModLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class ModCacheTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        cache = temp.path() / "cache";
        fs::create_directories(cache);
        Core::SetCacheFolder(cache);
        // The remembered digests and the verified mods outlast a test. They are cleared before and
        // after each one, so that no answer about a file of another test is used.
        ContentSync::HashMemo().clear();
        ContentSync::VerifiedMods().clear();
    }
    void TearDown() override {
        ContentSync::HashMemo().clear();
        ContentSync::VerifiedMods().clear();
        MachineTest::TearDown();
    }

    // Writes `bytes` under `name` in the cache folder and gives its digest (sha256sum's).
    std::string Drop(const std::string& name, const std::string& bytes) const {
        WriteText(cache / name, bytes);
        return Sha256sum(cache / name);
    }
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(cache)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Empties the collected log lines together with the folder, because the table tests check per
    // row what was logged.
    void ClearFolder() const {
        for (const auto& entry : fs::directory_iterator(cache)) fs::remove_all(entry.path());
        std::lock_guard<std::mutex> guard(g_lines_mutex);
        g_lines.clear();
    }

    fs::path cache;
};

TEST_F(ModCacheTest, dropped_archives_get_their_digest_in_the_name_once_and_hash_named_or_unfit_files_stay) {
    const std::string mine = Drop("mymod.zip", Bytes('a'));
    const std::string pack = Drop("Map Pack.ZIP", Bytes('b'));
    // A dash and eight digits alone do not make a hash-named file: there is no stem before the
    // dash. The whole "-12345678" is therefore taken as the stem and gets its own digits behind
    // it.
    const std::string dash = Drop("-12345678.zip", Bytes('c'));
    Drop("keep-0C4FA3DE.zip", Bytes('d'));  // upper-case hex digits count
    Drop("x-12345678.zip", Bytes('e'));     // the shortest hash-named stem
    Drop("empty.zip", "");
    Drop("notes.txt", Bytes('f'));
    // A folder whose name ends like an archive must be left alone, as must the empty archive and
    // the text file.
    fs::create_directories(cache / "folder.ZIP");

    ContentSync::AssignHashNames();
    std::vector<std::string> expected = {"-12345678-" + dash.substr(0, 8) + ".zip",
                                         "Map Pack-" + pack.substr(0, 8) + ".ZIP",
                                         "empty.zip",
                                         "folder.ZIP",
                                         "keep-0C4FA3DE.zip",
                                         "mymod-" + mine.substr(0, 8) + ".zip",
                                         "notes.txt",
                                         "x-12345678.zip"};
    // The list was written down by hand and contains digits known only at run time, so it is
    // brought into the same byte order as Listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(), expected);
    EXPECT_TRUE(AnyLineHas("mymod.zip -> mymod-" + mine.substr(0, 8) + ".zip (hash assigned)"));
    EXPECT_TRUE(AnyLineHas("Map Pack.ZIP -> Map Pack-" + pack.substr(0, 8) + ".ZIP (hash assigned)"));
    // One line for each of the three renamed archives and none for the files that were passed
    // over.
    EXPECT_EQ(ModLines().size(), 3u);
    // The renamed copies keep their bytes.
    EXPECT_EQ(Sha256sum(cache / ("mymod-" + mine.substr(0, 8) + ".zip")), mine);

    // The names given by the first pass now count as hash-named. Otherwise every start would
    // append another eight digits.
    ContentSync::AssignHashNames();
    EXPECT_EQ(Listing(), expected) << "a second pass changes nothing";
    EXPECT_EQ(ModLines().size(), 3u);
}

TEST_F(ModCacheTest, a_dropped_archive_that_duplicates_the_hash_named_copy_is_deleted_and_any_other_replaces_it) {
    struct Row {
        const char* name;
        std::string existing;  // what lies under the digest-bearing name before the pass
        bool duplicate;
    };
    // The dropped bytes are the same in all rows, so the target name is too, and only what already
    // lies there varies.
    const std::string dropped = Bytes('m');
    const std::vector<Row> rows = {
        {"the same bytes", dropped, true},
        {"other bytes of the same size", Bytes('n'), false},
        {"another size", Bytes('m', 100), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClearFolder();
        // Files come back under the same names with other bytes, so digests remembered from the
        // row before must go.
        ContentSync::HashMemo().clear();
        const std::string digest = Drop("mymod.zip", dropped);
        const std::string target = "mymod-" + digest.substr(0, 8) + ".zip";
        Drop(target, row.existing);

        ContentSync::AssignHashNames();
        // In every row one file is left, and it holds the dropped bytes. The rows differ only in
        // whether the dropped file was deleted or moved over the existing one.
        EXPECT_EQ(Listing(), std::vector<std::string>{target});
        EXPECT_EQ(Sha256sum(cache / target), digest);
        EXPECT_EQ(ModLines().empty(), row.duplicate) << "a deleted duplicate is not logged";
    }
}

TEST_F(ModCacheTest, adoption_takes_a_by_name_candidate_first_and_never_one_whose_digest_differs) {
    const std::string right = Bytes('r');
    const std::string wrong = Bytes('w');
    ContentSync::Mod mod;
    mod.file_name = "mymod.zip";
    mod.file_size = right.size();
    // Lies outside the cache folder, so it gives the digest without being a candidate for adoption
    // itself.
    WriteText(temp.path() / "scratch", right);
    mod.hash = Sha256sum(temp.path() / "scratch");
    for (auto& c : mod.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string h8 = mod.hash.substr(0, 8);
    std::string lower_h8 = h8;
    for (auto& c : lower_h8) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string cache_name = "mymod-" + lower_h8 + ".zip";
    // The candidates carry "deadbeef" as foreign digits. If the real digest began with them, those
    // files would count as by-name candidates and the rows would prove nothing.
    ASSERT_NE(lower_h8, "deadbeef");

    // Every candidate is hash-named already (with foreign digits), so the renaming pass leaves
    // it where it is and the adoption sees it under this name.
    struct Row {
        const char* name;
        // Pointers let the rows share the two contents, and the loop can tell right from wrong by
        // comparing addresses.
        std::map<std::string, const std::string*> files;  // name -> bytes
        bool adopted;
        std::string taken;  // the file that moved to the cache path
    };
    // "MyMod (1)" counts as another name because the stem is compared with its case. It also sorts
    // before "mymod-new", so a search that simply took the first name in order would pick the
    // wrong file.
    const std::vector<Row> rows = {
        {"a name that begins with the stem wins over another name",
         {{"MyMod (1)-deadbeef.zip", &right}, {"mymod-new-deadbeef.zip", &right}}, true, "mymod-new-deadbeef.zip"},
        {"a name that ends with the digest digits wins over another name",
         {{"MyMod (1)-deadbeef.zip", &right}, {"other-" + lower_h8 + ".zip", &right}}, true, "other-" + lower_h8 + ".zip"},
        {"a by-name candidate with another digest is passed over",
         {{"MyMod (1)-deadbeef.zip", &right}, {"mymod-new-deadbeef.zip", &wrong}}, true, "MyMod (1)-deadbeef.zip"},
        {"a copy at the cache path with the size but another digest is deleted",
         {{cache_name, &wrong}}, false, ""},
        {"a copy at the cache path with another digest gives way to a matching archive",
         {{cache_name, &wrong}, {"zz-deadbeef.zip", &right}}, true, "zz-deadbeef.zip"},
        {"no archive with the digest", {{"mymod-new-deadbeef.zip", &wrong}, {"MyMod (1)-deadbeef.zip", &wrong}}, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClearFolder();
        ContentSync::HashMemo().clear();
        ContentSync::VerifiedMods().clear();
        std::vector<std::string> left;
        for (const auto& [name, bytes] : row.files) {
            Drop(name, *bytes);
            // Collects what must still be there afterwards: matching archives that were not taken,
            // and wrong ones outside the cache path. A wrong copy at the cache path is in neither
            // group, as it is deleted or replaced.
            if (name != row.taken && name != cache_name && bytes != &wrong) left.push_back(name);
            if (name != cache_name && bytes == &wrong) left.push_back(name);
        }
        EXPECT_EQ(ContentSync::AdoptFromCache(mod), row.adopted);
        // The mod is entered under its file name only when an archive was adopted, so a failed
        // adoption must not leave it marked as verified.
        EXPECT_EQ(ContentSync::VerifiedMods().count("mymod.zip"), row.adopted ? 1u : 0u);
        if (row.adopted) {
            // The adopted archive has moved to the cache path, so its old name is missing from the
            // list and this one takes its place.
            left.push_back(cache_name);
            EXPECT_EQ(Sha256sum(cache / cache_name), Sha256sum(temp.path() / "scratch"));
            EXPECT_TRUE(AnyLineHas("mymod.zip adopted from hand-dropped file in cache (hash verified)"));
        } else {
            EXPECT_FALSE(AnyLineHas("adopted"));
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(Listing(), left);
    }
}

}  // namespace
}  // namespace content_test
