// Installing server mods into the game's mods folder, the managed-mod manifest and the
// clean-up at the next start. Digests come from sha256sum.
#include <gtest/gtest.h>

#include <cerrno>

#include "content/install.h"
#include "base/text.h"
#include "content/managed_mods.h"
#include "content/mod_cache.h"
#include "content/sha256.h"
#include "game/game_folder.h"
#include "game/user_folder.h"
#include "support/command_output.h"
#include "support/machine_fixture.h"

namespace content_test {
namespace {

using namespace korvat_test;
using nlohmann::json;

// The tool prints the digest first and the file name after it, so the first 64 characters are the
// SHA-256 in lower-case hex. The path is quoted because it becomes part of a shell command.
std::string Sha256sum(const fs::path& file) {
    return CommandOutput("sha256sum " + ShellQuote(file.string())).substr(0, 64);
}

// Keeps the cache and the mods folder of each test under its own temporary folder. SetUp creates
// only the cache folder; the mods folder is left to the install or to the test, so a test can
// check that a refusal did not even create it.
class InstallTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        Core::SetCacheFolder(temp.path() / "cache");
        fs::create_directories(temp.path() / "cache");
        mods = temp.path() / "user" / "current" / "mods" / "multiplayer";
        // This record is reached through a function and outlives a test, so a mod verified by an
        // earlier test could otherwise count as verified here.
        ContentSync::VerifiedMods().clear();
    }

    // A mod whose cache copy holds `bytes`; its hash is written in upper case, as servers may.
    ContentSync::Mod CachedMod(const std::string& name, const std::string& bytes) {
        // The cache path contains digits of the hash, so the digest has to be known before the
        // cache copy can be named. That is why the bytes go to a scratch file first.
        const fs::path scratch = temp.path() / "scratch";
        WriteText(scratch, bytes);
        ContentSync::Mod mod;
        mod.file_name = name;
        mod.file_size = bytes.size();
        mod.hash = Sha256sum(scratch);
        // std::toupper is undefined for negative values, hence the cast to unsigned char. With the
        // hash in upper case, an install can only succeed if hashes are compared without regard to
        // case.
        for (auto& c : mod.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        mod.hash_algorithm = "sha256";
        WriteText(ContentSync::CachePath(mod), bytes);
        return mod;
    }

    // Passes on the result of InstallMod: 0 when the mod is in place, 1 when a copy does not have
    // the announced digest, 2 when the install is refused, fails or is stopped. The callback only
    // counts, and the target path is dropped.
    int Install(const ContentSync::Mod& mod) {
        fs::path target;
        return ContentSync::InstallMod(mod, mods, target, [this] { ++joins_ended; });
    }

    std::string Manifest() const { return ReadText(mods / ".korvat-managed.json"); }
    // Directory order is unspecified, so the names are sorted to be comparable. The order is by
    // byte: the dot of the manifest comes first, then upper case, then lower case. The iterator
    // throws if the mods folder does not exist.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(mods)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path mods;
    // Stays 0 for the results 0 and 1, and also for a name refused up front, which gives 2 without
    // calling the callback.
    int joins_ended = 0;
};

TEST(InstallableName, accepts_plain_zip_names_only_checked_as_windows_would) {
    // Both kinds of slash and a drive prefix are refused on whatever system this runs. The
    // extension and the reserved client name are compared without regard to case, and a bare
    // ".zip" has no stem and so fails too.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"map.zip", true}, {"Map.ZIP", true}, {"track.pack.zip", true}, {"a b.zip", true},
        {"", false}, {".", false}, {"..", false}, {"korvat.zip", false}, {"Korvat.Zip", false},
        {"sub/map.zip", false}, {"sub\\map.zip", false}, {"..\\map.zip", false}, {"/map.zip", false},
        {"\\map.zip", false}, {"C:map.zip", false}, {"c:\\map.zip", false}, {".zip", false},
        {"map.zip.txt", false}, {"map.zip.", false}, {"map", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(ContentSync::IsInstallableName(name), ok) << name;
}

// With "Map.ZIP" and "ABCDEF12FFFF" the stem "Map" gets a dash and the first eight digits in lower
// case, "abcdef12", and then its own ".ZIP" again.
TEST(CachePath, keeps_stem_and_extension_case_and_lowers_eight_hash_digits) {
    Core::SetCacheFolder("/cache");
    ContentSync::Mod mod;
    mod.file_name = "Map.ZIP";
    mod.hash = "ABCDEF12FFFF";
    EXPECT_EQ(ContentSync::CachePath(mod), fs::path("/cache/Map-abcdef12.ZIP"));
    mod.file_name = "track.pack.zip";
    // A hash of fewer than eight digits is used whole, so a short one must not throw or be padded.
    // Only the last extension is split off, so "track.pack" stays together as the stem.
    mod.hash = "9F0A";
    EXPECT_EQ(ContentSync::CachePath(mod), fs::path("/cache/track.pack-9f0a.zip"));
}

// Distinct names keep two copies for one target from writing into the same file. Lying in the
// target's folder keeps the final move a rename within one file system.
TEST(TempPathFor, names_made_at_once_differ_and_lie_beside_the_target) {
    const auto a = ContentSync::TempPathFor("/m/map.zip");
    const auto b = ContentSync::TempPathFor("/m/map.zip");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::path("/m"));
    // rfind with position 0 can only match at the very start, so this is a prefix test. The part
    // after the prefix varies and is left open.
    EXPECT_EQ(a.filename().string().rfind("map.zip.korvat-tmp-", 0), 0u);
}

TEST_F(InstallTest, sha256_of_a_file_matches_sha256sum) {
    // The last four bytes differ from the rest, so a read loop that lost the end of the file would
    // give another digest.
    WriteText(temp.path() / "f", std::string(200000, 'x') + "tail");
    EXPECT_EQ(ContentSync::Sha256File(temp.path() / "f"), Sha256sum(temp.path() / "f"));
    // A file that cannot be opened gives an empty string and one log line, not an exception.
    // Callers must not take the empty string for a digest.
    EXPECT_EQ(ContentSync::Sha256File(temp.path() / "missing"), "");
    EXPECT_EQ(LinesWith("Cannot hash '" + (temp.path() / "missing").string() + "': the file cannot be opened").size(), 1u);
}

TEST_F(InstallTest, installed_mod_is_recorded_on_one_line_and_a_second_install_changes_nothing) {
    const auto mod = CachedMod("Map.zip", "map bytes");
    ASSERT_EQ(Install(mod), 0);
    EXPECT_EQ(ReadText(mods / "Map.zip"), "map bytes");
    const std::string digest = Sha256sum(mods / "Map.zip");
    // The key is the name in lower case while the file keeps its own case. The value is the
    // lower-case digest, although the server's hash came in upper case.
    EXPECT_EQ(Manifest(), "{\"map.zip\":\"" + digest + "\"}");
    EXPECT_EQ(Entries(), (std::vector<std::string>{".korvat-managed.json", "Map.zip"}));

    // Set back by an hour, the time stamp shows any rewrite. Without this, a second save within
    // the clock's resolution could go unnoticed.
    fs::last_write_time(mods / ".korvat-managed.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto before = fs::last_write_time(mods / ".korvat-managed.json");
    ASSERT_EQ(Install(mod), 0);
    EXPECT_EQ(fs::last_write_time(mods / ".korvat-managed.json"), before);
    EXPECT_EQ(joins_ended, 0);
}

TEST_F(InstallTest, managed_copy_is_replaced_by_a_new_version_and_others_are_kept_in_the_manifest) {
    ASSERT_EQ(Install(CachedMod("a.zip", "one")), 0);
    json manifest = json::parse(Manifest());
    manifest["note"] = 5;  // not a record, but kept
    WriteText(mods / ".korvat-managed.json", manifest.dump());
    // Forgets what the first install remembered, so that the files and the manifest decide how the
    // second one goes.
    ContentSync::VerifiedMods().clear();
    ASSERT_EQ(Install(CachedMod("a.zip", "two")), 0);
    EXPECT_EQ(ReadText(mods / "a.zip"), "two");
    // Parsed values are compared, so spacing and key order do not matter. The digest of "two" has
    // replaced that of "one", and the foreign "note" entry has survived the rewrite.
    EXPECT_EQ(json::parse(Manifest()), (json{{"a.zip", Sha256sum(mods / "a.zip")}, {"note", 5}}));
}

TEST_F(InstallTest, refusals_leave_the_players_files_and_end_the_join) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;  // text after "into the mods folder: "
    };
    // The lambdas refer to the fixture and run only after the loop has wiped the mods folder, so
    // each one builds its whole situation, including the folder itself where it makes links.
    const std::vector<Case> cases = {
        {"player's own file", [&] { WriteText(mods / "map.zip", "player's"); }, "an existing user mod has the same name"},
        {"managed file edited by the player",
         [&] {
             // The record is made from the digest of "old" before the file is changed to "edited".
             // From then on the digests differ, and the copy counts as the player's although the
             // manifest still names it.
             WriteText(mods / "map.zip", "old");
             WriteText(mods / ".korvat-managed.json", json{{"map.zip", Sha256sum(mods / "map.zip")}}.dump());
             WriteText(mods / "map.zip", "edited");
         },
         "an existing user mod has the same name"},
        {"folder at the target", [&] { fs::create_directories(mods / "map.zip"); }, "an existing mod is not a regular file"},
        {"link at the target",
         [&] {
             WriteText(temp.path() / "elsewhere", "x");
             fs::create_directories(mods);
             // The link leads to an existing regular file, so a check that follows links would
             // accept it. The refusal has to come from looking at the link itself.
             fs::create_symlink(temp.path() / "elsewhere", mods / "map.zip");
         },
         "an existing mod is not a regular file"},
        {"manifest is an array", [&] { WriteText(mods / ".korvat-managed.json", "[]"); }, "invalid managed-mod manifest"},
        {"manifest is a link",
         [&] {
             WriteText(temp.path() / "real.json", "{}");
             fs::create_directories(mods);
             // The file behind the link holds a valid empty manifest, so only the link can be the
             // reason for the refusal.
             fs::create_symlink(temp.path() / "real.json", mods / ".korvat-managed.json");
         },
         "invalid managed-mod manifest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases expect the same error exactly once and every case expects one ended join, so
        // files, log lines, counter and verified mods must all start fresh.
        fs::remove_all(mods);
        NewMachine("m");
        joins_ended = 0;
        ContentSync::VerifiedMods().clear();
        const auto mod = CachedMod("map.zip", "server's");
        c.prepare();
        const auto before = Entries();
        // Empty means there is no content to compare afterwards. For a linked manifest only its
        // presence is checked, through Entries.
        const std::string manifest = fs::is_symlink(mods / ".korvat-managed.json") ? "" : Manifest();
        EXPECT_EQ(Install(mod), 2);
        EXPECT_EQ(LinesWith("Could not put map.zip into the mods folder: " + c.error).size(), 1u);
        EXPECT_EQ(joins_ended, 1);
        EXPECT_EQ(Entries(), before);
        if (!manifest.empty()) {
            EXPECT_EQ(Manifest(), manifest);
        }
        // is_regular_file follows links, so for the linked target this also checks that the file
        // behind the link was not overwritten. The folder case does not enter here.
        if (fs::is_regular_file(mods / "map.zip")) {
            EXPECT_NE(ReadText(mods / "map.zip"), "server's");
        }
    }
}

TEST_F(InstallTest, reserved_or_path_names_are_refused_before_anything_is_touched) {
    for (const char* name : {"korvat.ZIP", "..\\x.zip", "sub/x.zip"}) {
        auto mod = CachedMod("x.zip", "bytes");
        // The name is changed only after the cache copy was made, so the bytes lie under a plain
        // name and only the mod handed to the install carries the unfit one.
        mod.file_name = name;
        EXPECT_EQ(Install(mod), 2);
    }
    EXPECT_EQ(LinesWith("Server content cannot replace this file").size(), 3u);
    EXPECT_EQ(joins_ended, 0);
    EXPECT_FALSE(fs::exists(mods));
}

TEST_F(InstallTest, mismatching_cache_copy_is_answered_with_1_until_it_is_fetched_again) {
    const auto mod = CachedMod("map.zip", "good");
    // "evil" is as long as "good", so the announced size still fits and only the digest can tell
    // the two apart.
    WriteText(ContentSync::CachePath(mod), "evil");
    EXPECT_EQ(Install(mod), 1);
    EXPECT_FALSE(fs::exists(mods / "map.zip"));
    // Writing the right bytes stands for the new download. That the next install gives 0 shows the
    // earlier mismatch left nothing behind that blocks it.
    WriteText(ContentSync::CachePath(mod), "good");
    EXPECT_EQ(Install(mod), 0);
    EXPECT_EQ(ReadText(mods / "map.zip"), "good");
    EXPECT_EQ(joins_ended, 0);
}

TEST_F(InstallTest, a_file_that_appears_at_the_target_is_never_overwritten) {
    WriteText(temp.path() / "from", "new");
    WriteText(temp.path() / "to", "someone else's");
    // The result is an errno value, with 0 for success. On EEXIST both files stay as they were, so
    // the caller still has to dispose of the source.
    EXPECT_EQ(platform::MoveNoReplace(temp.path() / "from", temp.path() / "to"), EEXIST);
    EXPECT_EQ(ReadText(temp.path() / "to"), "someone else's");
    EXPECT_EQ(ReadText(temp.path() / "from"), "new");
    EXPECT_EQ(platform::MoveNoReplace(temp.path() / "from", temp.path() / "free"), 0);
    EXPECT_EQ(ReadText(temp.path() / "free"), "new");
    EXPECT_FALSE(fs::exists(temp.path() / "from"));
}

TEST_F(InstallTest, failed_move_removes_the_temporary_copy) {
    const auto mod = CachedMod("map.zip", "bytes");
    // The hook answers with the errno an operation shall fail with, or 0 to let it run. For a
    // rename it sees the destination, so only the final move onto map.zip fails here.
    platform::SetFaultHook([this](platform::FileOp op, const fs::path& path) {
        return op == platform::FileOp::Rename && path == mods / "map.zip" ? EEXIST : 0;
    });
    EXPECT_EQ(Install(mod), 2);
    EXPECT_EQ(LinesWith("could not install mod without overwriting another file").size(), 1u);
    // The manifest is missing as well, so a mod whose move failed is not recorded as managed.
    EXPECT_TRUE(Entries().empty());
}

// The mark is searched inside the name because the mod's name stands before it and a varying part
// after it. The parent check keeps out files in other folders.
bool IsTemporaryCopy(const fs::path& path, const fs::path& folder) {
    return path.parent_path() == folder && path.filename().string().find(".korvat-tmp-") != std::string::npos;
}

TEST_F(InstallTest, the_temporary_copy_is_made_new_and_never_written_through_what_has_its_name) {
    // Something (here a link to a file of the player's) takes the temporary name just before the
    // copy opens it.
    const auto mod = CachedMod("map.zip", "server bytes");
    const fs::path victim = temp.path() / "players-file";
    WriteText(victim, "the player's");
    fs::path planted;
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& path) {
        // The test for an empty `planted` lets this happen once only. The hook still returns 0, so
        // the open really runs and has to fail by itself on the name that is now taken.
        if (op == platform::FileOp::Open && planted.empty() && IsTemporaryCopy(path, mods)) {
            planted = path;
            fs::create_symlink(victim, path);
        }
        return 0;
    });
    EXPECT_EQ(Install(mod), 2);
    // The hook refers to local variables of this test, so it must not stay set once they are gone.
    platform::SetFaultHook({});
    ASSERT_FALSE(planted.empty());
    EXPECT_EQ(ReadText(victim), "the player's");
    EXPECT_FALSE(fs::exists(mods / "map.zip"));
    EXPECT_TRUE(fs::is_symlink(planted));  // not ours, so not deleted either
    EXPECT_EQ(LinesWith("could not copy mod to temporary file").size(), 1u);
    EXPECT_EQ(joins_ended, 1);
}

TEST_F(InstallTest, the_digest_is_taken_of_the_temporary_copy_on_disk) {
    // The copy changes on disk after it was written (a failing disk, another writer): what the
    // writes carried matched, what the disk holds does not.
    const auto mod = CachedMod("map.zip", "server bytes");
    int opens = 0;
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& path) {
        // The first open writes the copy and the second reads it back for the digest. The bytes
        // are swapped just before that reading, for others of the same length, so the size gives
        // nothing away.
        if (op == platform::FileOp::Open && IsTemporaryCopy(path, mods) && ++opens == 2) WriteText(path, "server bytez");
        return 0;
    });
    // Answered with 1 like a bad cache copy, so the join goes on and the mod can be tried again.
    EXPECT_EQ(Install(mod), 1);
    platform::SetFaultHook({});
    EXPECT_TRUE(Entries().empty());  // neither the mod nor its temporary copy
    EXPECT_EQ(joins_ended, 0);
    // The same cache copy serves the second try, so the failed one must not have deleted or
    // changed it.
    EXPECT_EQ(Install(mod), 0);
    EXPECT_EQ(ReadText(mods / "map.zip"), "server bytes");
}

TEST_F(InstallTest, a_copy_stops_between_pieces_once_the_session_ends_and_leaves_nothing) {
    // Three pieces of 1 MiB and a little more: the copy looks at the flag before each piece.
    const auto mod = CachedMod("big.zip", std::string((3 << 20) + 17, 'x'));
    int looks = 0;
    fs::path target;
    // The flag turns true at the third look: two pieces are written, and the third look stops the
    // copy before the next one. A result of 3 looks also shows that the flag is not asked again
    // after that.
    const int result = ContentSync::InstallMod(mod, mods, target, [this] { ++joins_ended; },
                                               [&looks] { return ++looks > 2; });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(looks, 3);
    EXPECT_TRUE(Entries().empty());  // neither the mod nor its temporary copy
    EXPECT_EQ(LinesWith("installation of big.zip stopped").size(), 1u);

    // Without a stop the same copy goes through and its digest is checked as it is made.
    EXPECT_EQ(ContentSync::InstallMod(mod, mods, target, {}, [] { return false; }), 0);
    EXPECT_EQ(Sha256sum(mods / "big.zip"), ToLowerAscii(mod.hash));
}

TEST_F(InstallTest, clean_up_removes_unchanged_managed_mods_in_any_case_and_forgets_changed_ones) {
    ASSERT_EQ(Install(CachedMod("Map.zip", "map")), 0);
    ASSERT_EQ(Install(CachedMod("edited.zip", "edit me")), 0);
    ASSERT_EQ(Install(CachedMod("gone.zip", "delete me")), 0);
    WriteText(mods / "edited.zip", "the player's now");
    fs::remove(mods / "gone.zip");
    // On a file system that tells case apart this is a second file beside Map.zip, and both match
    // the key "map.zip". Only the digest decides which of them is the managed one.
    WriteText(mods / "MAP.zip", "the player's own");  // same name but for case, other content
    WriteText(mods / "mine.zip", "never recorded");

    ContentSync::RemoveManagedMods(mods);
    EXPECT_EQ(Entries(), (std::vector<std::string>{".korvat-managed.json", "MAP.zip", "edited.zip", "mine.zip"}));
    // All three records go, each for another reason: Map.zip was deleted, edited.zip no longer has
    // its recorded digest, and gone.zip was missing already, which is not an error.
    EXPECT_EQ(Manifest(), "{}");
    EXPECT_EQ(ReadText(mods / "MAP.zip"), "the player's own");
    EXPECT_TRUE(LinesWith("Error").empty());
}

TEST_F(InstallTest, clean_up_matches_a_key_written_in_another_case_too) {
    WriteText(mods / "Map.zip", "map");
    // An install writes its keys in lower case, so this one is written by hand. The file name and
    // the key must both be folded before they are compared.
    WriteText(mods / ".korvat-managed.json", json{{"MAP.ZIP", Sha256sum(mods / "Map.zip")}}.dump());
    ContentSync::RemoveManagedMods(mods);
    EXPECT_EQ(Entries(), std::vector<std::string>{".korvat-managed.json"});
}

TEST_F(InstallTest, managed_mod_that_cannot_be_deleted_stays_recorded) {
    ASSERT_EQ(Install(CachedMod("a.zip", "a")), 0);
    ASSERT_EQ(Install(CachedMod("b.zip", "b")), 0);
    // Only the deletion of a.zip fails. The clean-up has to go on with b.zip and drop its record,
    // while the record of a.zip stays for a later pass to try again.
    platform::SetFaultHook([this](platform::FileOp op, const fs::path& path) {
        return op == platform::FileOp::Remove && path == mods / "a.zip" ? EBUSY : 0;
    });
    ContentSync::RemoveManagedMods(mods);
    EXPECT_EQ(Entries(), (std::vector<std::string>{".korvat-managed.json", "a.zip"}));
    EXPECT_EQ(Manifest(), "{\"a.zip\":\"" + Sha256sum(mods / "a.zip") + "\"}");
    platform::SetFaultHook({});
    ContentSync::RemoveManagedMods(mods);
    EXPECT_EQ(Entries(), std::vector<std::string>{".korvat-managed.json"});
}

TEST_F(InstallTest, a_mods_folder_that_cannot_be_listed_keeps_the_record_of_the_managed_mods) {
    ASSERT_EQ(Install(CachedMod("a.zip", "a")), 0);
    ASSERT_EQ(Install(CachedMod("b.zip", "b")), 0);
    const std::string before = Manifest();
    // With the listing refused, no managed file can be found. Taking that for "the files are gone"
    // would drop their records, and the mods would later count as the player's own.
    platform::SetFaultHook([this](platform::FileOp op, const fs::path& path) {
        return op == platform::FileOp::List && path == mods ? EACCES : 0;
    });
    ContentSync::RemoveManagedMods(mods);
    platform::SetFaultHook({});
    EXPECT_EQ(Manifest(), before);
    EXPECT_EQ(LinesWith("Could not list the mods folder").size(), 1u);
    // The record still makes them ours: the next clean-up removes them.
    ContentSync::RemoveManagedMods(mods);
    EXPECT_EQ(Entries(), std::vector<std::string>{".korvat-managed.json"});
}

TEST_F(InstallTest, unreadable_manifest_is_left_alone_by_the_clean_up) {
    WriteText(mods / "a.zip", "a");
    // An array, an object cut off in the middle and an empty text all fail to give a usable
    // record. The cut-off one even names a.zip, yet nothing may be deleted or rewritten on its
    // account.
    for (const char* text : {"[]", "{\"a.zip\": ", ""}) {
        WriteText(mods / ".korvat-managed.json", text);
        ContentSync::RemoveManagedMods(mods);
        EXPECT_EQ(Manifest(), text);
        EXPECT_TRUE(fs::exists(mods / "a.zip"));
    }
    // Without a manifest the clean-up has nothing to remove and does not create one.
    fs::remove(mods / ".korvat-managed.json");
    ContentSync::RemoveManagedMods(mods);
    EXPECT_EQ(Entries(), std::vector<std::string>{"a.zip"});
}

TEST_F(InstallTest, failed_manifest_save_is_logged_once) {
    ASSERT_EQ(Install(CachedMod("a.zip", "a")), 0);
    // Deleting a.zip makes a new save necessary, and that save fails with ENOSPC. The failure must
    // end in one log line and not leave the clean-up as an exception.
    platform::SetFaultHook([this](platform::FileOp op, const fs::path& path) {
        return op == platform::FileOp::Write && path == mods / ".korvat-managed.json" ? ENOSPC : 0;
    });
    ContentSync::RemoveManagedMods(mods);
    EXPECT_EQ(LinesWith("Could not update managed-mod manifest").size(), 1u);
}

TEST_F(InstallTest, next_start_removes_the_mods_of_the_last_session_and_switches_the_client_mod_on) {
    const fs::path game = MakeGame(temp.path() / "game");
    // The game folder has to be accepted first, because PrepareUserFolder below is given what
    // Game::GameFolder() returns.
    ASSERT_TRUE(Game::CheckCandidate(Game::WideFromPath(game), "test"));
    fs::create_directories(temp.path() / "user");
    // The option names the folder above "current"; the mods folder of the fixture lies below
    // "current".
    Core::CurrentOptions().user_path = (temp.path() / "user").string();
    ASSERT_EQ(Install(CachedMod("server.zip", "server")), 0);
    // The client mod is in the mods folder but not in the manifest, so the clean-up must pass it
    // over while server.zip goes.
    WriteText(mods / "Korvat.zip", "client mod");
    WriteText(mods.parent_path() / "db.json", R"({"mods":{"multiplayerkorvat":{"active":false}}})");

    Game::PrepareUserFolder(Game::GameFolder());
    EXPECT_EQ(Entries(), (std::vector<std::string>{".korvat-managed.json", "Korvat.zip"}));
    // The whole text is compared, so switching the mod on may change nothing but the flag.
    EXPECT_EQ(ReadText(mods.parent_path() / "db.json"), R"({"mods":{"multiplayerkorvat":{"active":true}}})");
    EXPECT_EQ(LinesWith("found BeamNG.drive 0.32.1.0 at " + game.string() + "/").size(), 1u);
    EXPECT_EQ(LinesWith("user folder at " + (temp.path() / "user" / "current").string()).size(), 1u);
}

}  // namespace
}  // namespace content_test
