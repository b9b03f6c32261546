// Whole checks over a generated game tree: every level against a table of changes, the hash
// cache, a cancel, and the launcher's own folders inside the game folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "content/zip_writer.h"
#include "integrity/game_list.h"
#include "integrity/game_tree.h"
#include "integrity/verify.h"
#include "korvat/core_api.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/command_output.h"
#include "support/sanitized_build.h"
#include "support/temp_folder.h"
#include "support/machine_fixture.h"

namespace fs = std::filesystem;
using namespace Integrity;
using integrity_test::GameTree;

namespace {

struct FaultHookReset {
    ~FaultHookReset() { platform::SetFaultHook({}); }
};

struct Counts {
    int missing = 0, wrong_size = 0, wrong_contents = 0, unlisted = 0, archive = 0, overrides = 0;
    bool operator==(const Counts&) const = default;
};

Counts CountsOf(const Result& r) {
    return {r.missing, r.wrong_size, r.wrong_contents, r.unlisted, r.archive_differences, r.overrides};
}

std::ostream& operator<<(std::ostream& o, const Counts& c) {
    return o << "{missing " << c.missing << ", size " << c.wrong_size << ", contents " << c.wrong_contents << ", unlisted "
             << c.unlisted << ", archive " << c.archive << ", overrides " << c.overrides << "}";
}

Result Check(const GameTree& tree, Level level, const Manifest* reference = nullptr, bool with_user = true,
             const std::atomic<bool>* cancel = nullptr) {
    StrictOptions strict;
    strict.reference = reference;
    if (with_user) strict.user_folder = tree.user();
    return Verify(tree.game(), level, tree.cache(), 12, cancel, reference ? &strict : nullptr);
}

// Counts the opens of files inside the game folder, through the file layer's seam.
class OpenCounter {
public:
    explicit OpenCounter(const fs::path& game) {
        platform::SetFaultHook([this, game](platform::FileOp op, const fs::path& p) {
            if (op == platform::FileOp::Open && p.filename() != "integrity.json" &&
                p.string().starts_with(game.string())) {
                std::lock_guard<std::mutex> lock(mutex_);
                opened_.insert(p.lexically_relative(game).generic_string());
            }
            return 0;
        });
    }
    ~OpenCounter() { platform::SetFaultHook({}); }
    std::set<std::string> opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> opened_;
};

void Touch(const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

}  // namespace

TEST(Verify, a_pristine_tree_is_verified_at_every_level) {
    GameTree tree;
    const Manifest reference = tree.Reference();
    for (Level level : {Level::size, Level::scripts, Level::full, Level::strict}) {
        const Result r = Check(tree, level, level == Level::strict ? &reference : nullptr);
        EXPECT_TRUE(r.ran) << LevelName(level) << ": " << r.error;
        EXPECT_EQ(CountsOf(r), Counts{}) << LevelName(level) << ": " << ReportText(r);
        EXPECT_TRUE(ReportText(r).starts_with("game files verified: ")) << ReportText(r);
    }
    const Result full = Check(tree, Level::size);
    EXPECT_EQ(full.build, "0.32.1.0.12345");
    EXPECT_EQ(full.checked, 10);  // every listed file but /startup.ini, which is skipped
    const Result strict = Check(tree, Level::strict, &reference);
    EXPECT_EQ(strict.build, "BeamNG.drive build 12345");
    EXPECT_EQ(strict.manifest_id, reference.id);
    EXPECT_EQ(strict.hashed, 7);  // lua, ui and the binaries
}

TEST(Verify, a_reference_without_a_stated_content_size_judges_the_same) {
    GameTree tree;
    const Manifest stated = tree.Reference(true);
    const Manifest streamed = tree.Reference(false);
    EXPECT_NE(stated.id, streamed.id);
    tree.Write("lua/ge/main.lua", "print('MAIN')\n");
    EXPECT_EQ(CountsOf(Check(tree, Level::strict, &stated)), CountsOf(Check(tree, Level::strict, &streamed)));
}

TEST(Verify, each_change_gives_its_counts_and_first_example_at_each_level) {
    using Change = std::function<void(const GameTree&)>;
    const auto archive_with = [](std::function<void(std::map<std::string, std::string>&)> edit) {
        return [edit](const GameTree& t) {
            auto members = GameTree::ArchiveMembers();
            edit(members);
            t.WriteArchive(members);
        };
    };
    const struct Row {
        const char* name;
        Change change;
        Level level;
        Counts counts;
        std::pair<std::string, std::string> first;
    } rows[] = {
        {"missing file", [](const GameTree& t) { fs::remove(t.game() / "art/big.dds"); }, Level::size, {1, 0, 0, 0, 0, 0},
         {"/art/big.dds", "missing"}},
        {"wrong size", [](const GameTree& t) { t.Write("art/big.dds", "short"); }, Level::size, {0, 1, 0, 0, 0, 0},
         {"/art/big.dds", "size"}},
        {"changed script, size level", [](const GameTree& t) { t.Write("lua/ge/main.lua", "print('MAIN')\n"); }, Level::size,
         {}, {}},
        {"changed script, scripts level", [](const GameTree& t) { t.Write("lua/ge/main.lua", "print('MAIN')\n"); },
         Level::scripts, {0, 0, 1, 0, 0, 0}, {"/lua/ge/main.lua", "hash"}},
        {"changed script, strict", [](const GameTree& t) { t.Write("lua/ge/main.lua", "print('MAIN')\n"); }, Level::strict,
         {0, 0, 1, 0, 0, 0}, {"/lua/ge/main.lua", "hash"}},
        {"changed art, scripts level", [](const GameTree& t) { t.Write("art/big.dds", std::string(4096, 'e')); },
         Level::scripts, {}, {}},
        {"changed art, full", [](const GameTree& t) { t.Write("art/big.dds", std::string(4096, 'e')); }, Level::full,
         {0, 0, 1, 0, 0, 0}, {"/art/big.dds", "hash"}},
        {"changed art, strict judges it by size", [](const GameTree& t) { t.Write("art/big.dds", std::string(4096, 'e')); },
         Level::strict, {}, {}},
        {"changed library, strict digests binaries", [](const GameTree& t) { t.Write("bin64/engine.dll", "MZ-ENGINE"); },
         Level::strict, {0, 0, 1, 0, 0, 0}, {"/bin64/engine.dll", "hash"}},
        {"unlisted script", [](const GameTree& t) { t.Write("lua/ge/cheat.lua", "x"); }, Level::full, {0, 0, 0, 1, 0, 0},
         {"/lua/ge/cheat.lua", "unlisted"}},
        {"unlisted texture below strict", [](const GameTree& t) { t.Write("lua/ge/x.dds", "x"); }, Level::full, {}, {}},
        {"unlisted script under art below strict", [](const GameTree& t) { t.Write("art/x.lua", "x"); }, Level::full, {}, {}},
        {"unlisted texture at strict", [](const GameTree& t) { t.Write("lua/ge/x.dds", "x"); }, Level::strict,
         {0, 0, 0, 1, 0, 0}, {"/lua/ge/x.dds", "unlisted"}},
        {"volatile and desktop.ini at strict", [](const GameTree& t) {
             t.Write("crash.log", "x");
             t.Write("art/Desktop.INI", "x");
         }, Level::strict, {}, {}},
        {"unlisted library under a volatile glob at strict", [](const GameTree& t) { t.Write("bin64/hook.dll", "x"); },
         Level::strict, {0, 0, 0, 1, 0, 0}, {"/bin64/hook.dll", "unlisted"}},
        {"user-folder override", [](const GameTree& t) {
             fs::create_directories(t.user() / "lua/ge");
             std::ofstream(t.user() / "lua/ge/main.lua") << "x";
             fs::create_directories(t.user() / "levels/x");
             std::ofstream(t.user() / "levels/x/info.json") << "x";
             fs::create_directories(t.user() / "settings");
             std::ofstream(t.user() / "settings/game.json") << "x";
             fs::create_directories(t.user() / "vehicles/car");
             std::ofstream(t.user() / "vehicles/car/paint.pc") << "x";
             std::ofstream(t.user() / "top.json") << "x";
             std::ofstream(t.user() / "lua/ge/run.log") << "x";
         }, Level::strict, {0, 0, 0, 0, 0, 2}, {}},
        {"archive member extra", archive_with([](auto& m) { m["new.txt"] = "n"; }), Level::strict, {0, 1, 0, 0, 1, 0},
         {"/content/vehicles.zip", "size"}},
        {"archive member missing", archive_with([](auto& m) { m.erase("b.txt"); }), Level::strict, {0, 1, 0, 0, 1, 0},
         {"/content/vehicles.zip", "size"}},
        {"archive member resized", archive_with([](auto& m) { m["b.txt"] = "bravo"; }), Level::strict, {0, 1, 0, 0, 1, 0},
         {"/content/vehicles.zip", "size"}},
        {"archive member with another crc", archive_with([](auto& m) { m["b.txt"] = "BRAVO bravo"; }), Level::strict,
         {0, 0, 0, 0, 1, 0}, {"/content/vehicles.zip!b.txt", "crc"}},
        {"archive member in another case", archive_with([](auto& m) {
             m.erase("a.txt");
             m["A.txt"] = "alpha";
         }), Level::strict, {0, 0, 0, 0, 2, 0}, {"/content/vehicles.zip!A.txt", "extra"}},
    };
    for (const Row& row : rows) {
        GameTree tree;
        const Manifest reference = tree.Reference();
        row.change(tree);
        const Result r = Check(tree, row.level, row.level == Level::strict ? &reference : nullptr);
        EXPECT_TRUE(r.ran) << row.name << ": " << r.error;
        EXPECT_EQ(CountsOf(r), row.counts) << row.name << ": " << ReportText(r);
        if (!row.first.first.empty()) {
            ASSERT_FALSE(r.examples.empty()) << row.name;
            EXPECT_EQ(r.examples[0], row.first) << row.name << ": " << ReportText(r);
            EXPECT_TRUE(ReportText(r).starts_with("game files DIFFER: ")) << row.name;
        } else if (row.counts == Counts{}) {
            EXPECT_TRUE(ReportText(r).starts_with("game files verified: ")) << row.name << ": " << ReportText(r);
        }
    }
}

TEST(Verify, user_folder_findings_name_the_overriding_files) {
    GameTree tree;
    const Manifest reference = tree.Reference();
    fs::create_directories(tree.user() / "lua/ge");
    std::ofstream(tree.user() / "lua/ge/main.lua") << "x";
    const Result r = Check(tree, Level::strict, &reference);
    ASSERT_EQ(r.examples.size(), 1u);
    EXPECT_EQ(r.examples[0], (std::pair<std::string, std::string>{"userfolder:lua/ge/main.lua", "overlay"}));
    EXPECT_EQ(ReportText(r).substr(ReportText(r).find(", 1 user-folder")),
              ", 1 user-folder overrides -- e.g. userfolder:lua/ge/main.lua (overlay)");
}

TEST(Verify, an_unreadable_user_folder_under_vehicles_is_an_override_and_an_unreadable_folder) {
    GameTree tree;
    FaultHookReset reset;
    const Manifest reference = tree.Reference();
    fs::create_directories(tree.user() / "vehicles/car");
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) {
        return op == platform::FileOp::List && p == tree.user() / "vehicles/car" ? EIO : 0;
    });
    const Result r = Check(tree, Level::strict, &reference);
    EXPECT_EQ(r.overrides, 1);
    EXPECT_EQ(r.unreadable_folders, 1);
    ASSERT_EQ(r.examples.size(), 1u);
    EXPECT_EQ(r.examples[0].second, "unreadable");
}

TEST(Verify, a_locked_file_that_the_level_digests_is_checked_and_missing) {
    GameTree tree;
    FaultHookReset reset;
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) {
        return op == platform::FileOp::Open && p.filename() == "main.lua" ? EACCES : 0;
    });
    const Result r = Check(tree, Level::scripts);
    EXPECT_EQ(r.checked, 10);
    EXPECT_EQ(CountsOf(r), (Counts{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.examples[0], (std::pair<std::string, std::string>{"/lua/ge/main.lua", "missing"}));
    EXPECT_EQ(CountsOf(Check(tree, Level::size)), Counts{});  // not opened at the size level
}

TEST(Verify, archives_listed_only_as_archives_or_unreadable_are_reported_once) {
    GameTree tree;
    Manifest reference = tree.Reference();
    reference.archives.push_back({"content/gone.zip", {}});
    tree.Write("content/vehicles.zip", std::string(22, 'z'));  // same name, no zip inside
    const Result r = Check(tree, Level::strict, &reference);
    EXPECT_EQ(r.missing, 1);
    EXPECT_EQ(r.archive_differences, 1);
    bool gone = false, unreadable = false;
    for (const auto& [label, reason] : r.examples) {
        gone |= label == "/content/gone.zip" && reason == "missing";
        unreadable |= label == "/content/vehicles.zip" && reason == "unreadable";
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(unreadable);
    fs::remove(tree.game() / "content/vehicles.zip");  // listed in root too: the root comparison reports it
    EXPECT_EQ(CountsOf(Check(tree, Level::strict, &reference)), (Counts{2, 0, 0, 0, 0, 0}));
}

TEST(Verify, the_launcher_inside_the_game_folder_is_left_out_of_the_strict_scan) {
    GameTree tree;
    const Manifest reference = tree.Reference();
    const fs::path launcher = tree.game() / "korvat";
    tree.Write("korvat/Launcher.cfg", "x");
    tree.Write("korvat/logs/launcher.log", "x");
    tree.Write("korvat/cache/game_integrity_cache.json", "{}");
    tree.Write("korvat/korvat-launcher", "x");
    EXPECT_EQ(Check(tree, Level::strict, &reference).unlisted, 3);  // the log is covered by "*.log"

    StrictOptions strict;
    strict.reference = &reference;
    strict.launcher_paths = {launcher / "korvat-launcher", launcher, launcher / "cache"};
    const Result r = Verify(tree.game(), Level::strict, tree.cache(), 12, nullptr, &strict);
    EXPECT_EQ(r.unlisted, 0) << ReportText(r);
    EXPECT_EQ(r.excluded, std::vector<std::string>{"korvat/"});
    EXPECT_EQ(r.exclusion_note, "The launcher lives inside the game folder; the strict check will not judge its own: korvat/");

    // Equal to the game folder: only its own files are left out, one by one.
    strict.launcher_paths = {tree.game() / "korvat-launcher", tree.game(), tree.game() / "bin64" / "cache"};
    tree.Write("Launcher.cfg", "x");
    tree.Write("logs/launcher.log", "x");
    tree.Write("bin64/cache/x", "x");
    const Result same = Verify(tree.game(), Level::strict, tree.cache(), 12, nullptr, &strict);
    EXPECT_EQ(same.excluded, (std::vector<std::string>{"Launcher.cfg", "logs/"}));
    EXPECT_TRUE(same.exclusion_note.ends_with("; NOT left out, because the game's reference lists files there: bin64/cache/"))
        << same.exclusion_note;
    EXPECT_EQ(same.unlisted, 4);  // korvat/ but its log, and bin64/cache/x
}

TEST(Verify, a_second_full_check_reads_no_file_and_a_touched_file_is_digested_alone) {
    GameTree tree;
    const Result first = Check(tree, Level::full);
    ASSERT_TRUE(first.ran) << first.error;
    EXPECT_EQ(first.hashed, 10);
    const auto cache_file = HashCachePath(tree.cache());
    ASSERT_TRUE(fs::exists(cache_file));
    const auto cache_time = fs::last_write_time(cache_file);
    {
        OpenCounter counter(tree.game());
        const Result second = Check(tree, Level::full);
        EXPECT_TRUE(second.ran);
        EXPECT_EQ(second.hashed, 0);
        EXPECT_TRUE(counter.opened().empty());
    }
    EXPECT_EQ(fs::last_write_time(cache_file), cache_time);  // nothing new: the file is left alone
    Touch(tree.game() / "art/big.dds");
    {
        OpenCounter counter(tree.game());
        const Result third = Check(tree, Level::full);
        EXPECT_EQ(third.hashed, 1);
        EXPECT_EQ(counter.opened(), std::set<std::string>{"art/big.dds"});
    }
    OpenCounter counter(tree.game());
    EXPECT_EQ(Check(tree, Level::full).hashed, 0);
}

TEST(Verify, a_cache_of_another_build_or_of_the_wrong_shape_is_not_trusted) {
    GameTree tree;
    ASSERT_TRUE(Check(tree, Level::full).ran);
    const auto cache_file = HashCachePath(tree.cache());
    std::string text;
    ASSERT_TRUE(platform::ReadWholeFile(cache_file, text));
    auto doc = nlohmann::json::parse(text);
    doc["files"]["/art/big.dds"] = nlohmann::json::array({"4096", 1, "x"});
    doc["files"]["/ui/app.js"] = nlohmann::json::array({1e300, 1});
    std::ofstream(cache_file, std::ios::trunc) << doc.dump();
    EXPECT_EQ(Check(tree, Level::full).hashed, 2);
    ASSERT_TRUE(platform::ReadWholeFile(cache_file, text));
    doc = nlohmann::json::parse(text);
    doc["buildinfo"] = "another build";
    std::ofstream(cache_file, std::ios::trunc) << doc.dump();
    EXPECT_EQ(Check(tree, Level::full).hashed, 10);
    ASSERT_TRUE(platform::ReadWholeFile(cache_file, text));
    EXPECT_EQ(nlohmann::json::parse(text)["buildinfo"], "0.32.1.0.12345");
    fs::remove(cache_file);
    fs::create_directories(cache_file);  // a folder in its place: a Debug line, no cache
    EXPECT_EQ(Check(tree, Level::full).hashed, 10);
}

class VerifyCacheFolder : public korvat_test::MachineTest {};

TEST_F(VerifyCacheFolder, a_full_check_makes_the_cache_folder_it_needs_and_warns_when_it_cannot_save) {
    GameTree tree;
    // A fresh data folder: the cache folder and its parent do not exist yet.
    const fs::path fresh = tree.root() / "fresh-data" / "cache";
    ASSERT_TRUE(Verify(tree.game(), Level::full, fresh, 12, nullptr, nullptr).ran);
    EXPECT_TRUE(fs::is_regular_file(HashCachePath(fresh)));
    EXPECT_EQ(Verify(tree.game(), Level::full, fresh, 12, nullptr, nullptr).hashed, 0);

    // A file where the cache folder should be: the save fails, and the player hears of it.
    const fs::path blocked = tree.root() / "blocked";
    std::ofstream(blocked) << "a file";
    ASSERT_TRUE(Verify(tree.game(), Level::full, blocked / "cache", 12, nullptr, nullptr).ran);
    std::size_t warned = 0;
    for (const auto& line : LinesWith("could not save the hash cache")) warned += line.find("Warn") != std::string::npos;
    EXPECT_EQ(warned, 1u);
}

TEST(Verify, a_cancel_while_digesting_ends_the_check_cancelled_and_writes_no_cache) {
    GameTree tree;
    std::atomic<bool> cancel{false};
    FaultHookReset reset;
    // The cancel comes while a worker opens a file: it must see it at its next read.
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) {
        if (op == platform::FileOp::Open && p.filename() == "big.dds") cancel = true;
        return 0;
    });
    const Result r = Check(tree, Level::full, nullptr, true, &cancel);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(ReportText(r), "game files not verified: the check was cancelled");
    EXPECT_FALSE(fs::exists(HashCachePath(tree.cache())));
}

TEST(Verify, refusals_before_reading_name_their_reason) {
    GameTree tree;
    Manifest reference = tree.Reference();
    EXPECT_EQ(ReportText(Verify(tree.root() / "absent", Level::off, {}, 12, nullptr, nullptr)),
              "game file verification is off");
    EXPECT_EQ(Check(tree, Level::strict).error,
              "a strict check needs the server's reference manifest, and none was given");
    reference.format = 1;
    const Result old = Check(tree, Level::strict, &reference);
    EXPECT_EQ(old.error, "manifest format outdated (format 1)");
    EXPECT_EQ(old.manifest_id, reference.id);
    reference.format = 2;
    reference.root_complete = false;
    EXPECT_EQ(Check(tree, Level::strict, &reference).error, "manifest format outdated (root_complete missing)");
    reference.root_complete = true;
    StrictOptions strict;
    strict.reference = &reference;
    strict.user_folder = tree.root() / "nouser";
    EXPECT_EQ(Verify(tree.game(), Level::strict, {}, 12, nullptr, &strict).error,
              "the game's user folder " + (tree.root() / "nouser").string() + " does not exist");
    fs::remove(tree.game() / "integrity.json");
    EXPECT_EQ(Check(tree, Level::size).error, "could not open " + (tree.game() / "integrity.json").string());
}

TEST(Verify, faults_of_the_game_list_are_errors_and_bad_entries_are_skipped) {
    GameTree tree;
    const struct {
        std::string json;
        std::string error;
    } rows[] = {
        {"{", "could not read the game's integrity manifest: "},
        {R"({"buildinfo":"b"})", "the game's integrity manifest has no integritydata array"},
        {R"({"format":2,"integritydata":[]})",
         "the game's integrity manifest is format 2, and this launcher only knows format 1 -- the game was probably updated; a "
         "Korvat update should follow"},
        {R"({"integritydata":[["/a",1e300,"x"]]})", "the game's integrity manifest lists a size that does not fit: /a"},
        {R"([1])", "the check hit an error: "},
        {R"({"buildinfo":7,"integritydata":[]})", "the check hit an error: "},
    };
    for (const auto& row : rows) {
        tree.Write("integrity.json", row.json);
        const Result r = Check(tree, Level::size);
        EXPECT_TRUE(r.error.starts_with(row.error)) << row.json << " -> " << r.error;
    }
    tree.Write("integrity.json", R"({"integritydata":[["/art/big.dds",4096],["/art/big.dds","x","0000000000000000"],
        ["/ui/app.js",15,"00000000000000000"],7]})");
    const Result r = Check(tree, Level::full);
    EXPECT_TRUE(r.ran) << r.error;
    EXPECT_EQ(r.checked, 2);
    EXPECT_EQ(r.wrong_contents, 1);  // the 16-digit digest of the entry without a size
    EXPECT_EQ(r.hashed, 1);          // the 17-digit digest is judged by size only
}

TEST(Verify, an_exception_in_a_digest_worker_names_the_file_and_the_process_goes_on) {
    GameTree tree;
    FaultHookReset reset;
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) -> int {
        if (op == platform::FileOp::Open && p.filename() == "util.lua") throw std::runtime_error("injected");
        return 0;
    });
    const Result r = Check(tree, Level::scripts);
    EXPECT_EQ(r.error, "could not digest /lua/common/util.lua: injected");
    EXPECT_FALSE(r.ran);
}

namespace {

std::vector<std::string> g_log_lines;
std::mutex g_log_mutex;
void CollectLog(const char* line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_lines.emplace_back(line);
}

}  // namespace

TEST(Verify, archives_written_with_duplicates_folders_or_a_damaged_directory_are_judged_by_their_directory) {
    GameTree tree;
    const Manifest reference = tree.Reference();
    const auto& members = reference.archives[0].second;  // a.txt, b.txt, dir/c.txt as unzip saw them
    ZipWriter::Archive zip;
    for (const ArchiveEntry& m : members) {
        ZipWriter::Entry e;
        e.name = m.name;
        e.crc32 = m.crc32;
        e.uncompressed_size = static_cast<std::uint32_t>(m.size);
        zip.entries.push_back(e);
    }
    ZipWriter::Entry folder;
    folder.name = "dir/";
    zip.entries.push_back(folder);
    zip.entries.push_back(zip.entries[0]);  // a.txt once more
    tree.Write("content/vehicles.zip", zip.Build());
    Result r = Check(tree, Level::strict, &reference);
    EXPECT_EQ(r.archive_differences, 1) << ReportText(r);
    ASSERT_FALSE(r.examples.empty());
    EXPECT_EQ(r.examples.back(), (std::pair<std::string, std::string>{"/content/vehicles.zip!a.txt", "duplicate"}));

    zip.entries[1].name_length = 0xFFFF;  // runs past the end of the directory
    tree.Write("content/vehicles.zip", zip.Build());
    core_set_sinks(nullptr, CollectLog);
    r = Check(tree, Level::strict, &reference);
    core_set_sinks(nullptr, nullptr);
    EXPECT_EQ(r.archive_differences, 1);
    EXPECT_EQ(r.examples.back(), (std::pair<std::string, std::string>{"/content/vehicles.zip", "unreadable"}));
    std::lock_guard<std::mutex> lock(g_log_mutex);
    EXPECT_TRUE(std::any_of(g_log_lines.begin(), g_log_lines.end(), [](const std::string& line) {
        return line.find("(Integrity) content/vehicles.zip: ") != std::string::npos;
    }));
}

TEST(Verify, binaries_judged_by_size_hide_a_changed_library_that_keeps_its_size) {
    GameTree tree;
    const Manifest reference = tree.Reference();
    tree.Write("bin64/engine.dll", "MZ-ENGINE");
    StrictOptions strict;
    strict.reference = &reference;
    strict.binaries_by_size = true;
    const Result by_size = Verify(tree.game(), Level::strict, tree.cache(), 12, nullptr, &strict);
    EXPECT_TRUE(by_size.ran);
    EXPECT_EQ(by_size.wrong_contents, 0);
    EXPECT_EQ(by_size.hashed, 4);  // lua and ui only
    strict.binaries_by_size = false;
    EXPECT_EQ(Verify(tree.game(), Level::strict, tree.cache(), 12, nullptr, &strict).wrong_contents, 1);
}

namespace {

// A game folder of `count` small listed files, their digests from xxh64sum.
[[maybe_unused]] fs::path SmallGame(const fs::path& root, int count) {
    nlohmann::json data = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        const fs::path file = root / ("f" + std::to_string(i) + ".lua");
        std::ofstream(file, std::ios::binary) << "print(" << i << ")\n";
        std::string line = korvat_test::CommandOutput("xxh64sum " + korvat_test::ShellQuote(file.string()));
        data.push_back({"/" + file.filename().string(), fs::file_size(file), line.substr(0, line.find(' '))});
    }
    std::ofstream(root / "integrity.json", std::ios::binary)
        << nlohmann::json{{"buildinfo", "0.32.1.0.1"}, {"integritydata", data}}.dump();
    return root;
}

// Runs the full check of `game` in a child process whose memory may grow by only `extra` bytes
// once a first check has warmed the allocator up; the child exits 0 when the error begins with
// `expected_start`.
[[maybe_unused]] void CheckInBoundedChild(const fs::path& game, std::uint64_t extra, const std::string& expected_start) {
    const fs::path cache = game / "cache";
    fs::create_directories(cache);
    EXPECT_EXIT(
        {
            // The size level reads the list and walks the tree without a worker thread, whose
            // stack the system would keep for the next one.
            Verify(game, Level::size, cache, 12, nullptr, nullptr);
            if (!platform::LimitAddressSpaceGrowth(extra)) std::_Exit(3);
            const Result r = Verify(game, Level::full, cache, 12, nullptr, nullptr);
            std::fprintf(stderr, "error: %s\n", r.error.c_str());
            std::_Exit(!r.ran && r.error.rfind(expected_start, 0) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

// A thread stack is 8 MiB here (ulimit -s): with room for one worker and its 1 MiB buffer, the
// second worker cannot start. The started one is stopped and joined, and the check ends with an
// error instead of the process.
TEST(VerifyDeathTest, a_digest_worker_that_cannot_start_ends_the_check_with_an_error) {
#ifdef KORVAT_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    korvat_test::TempFolder temp;
    CheckInBoundedChild(SmallGame(temp.path(), 2), (8ull << 20) + (1536ull << 10), "the check hit an error: ");
#endif
}

// One job and one worker that starts but gets no read buffer: the job is never done, which
// must not read as a match.
TEST(VerifyDeathTest, a_job_that_no_worker_finished_is_an_error_and_never_a_match) {
#ifdef KORVAT_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    korvat_test::TempFolder temp;
    CheckInBoundedChild(SmallGame(temp.path(), 1), (8ull << 20) + (384ull << 10),
                        "the digest of /f0.lua was never computed");
#endif
}
