// mod_status through korvat-testkit-shell: installed, missing and dev from the disk alone.
#include <gtest/gtest.h>

#include "mod_fixture.h"

namespace korvat_test {
namespace {

// Lays out files in the game's user folder, runs mod_status through the shell and compares its
// whole answer with what the disk holds. One test walks a table of layouts in the default user
// folder, the other moves the user folder elsewhere by way of startup.ini. The class adds nothing
// to ModTest but a name for the group.
class ModStatus : public ModTest {};

TEST_F(ModStatus, reports_installed_missing_and_dev_from_the_disk_without_asking_anyone) {
    const std::string archive_bytes = MakeZip("1.0.0");
    struct Case {
        const char* name;
        bool archive;
        std::optional<std::string> version_file;  // its content
        // Three values, because a plain file at the developer copy's path must not count as a
        // copy. In the same way archive_is_folder puts a folder where the archive is expected,
        // which has to read as "missing".
        enum { None, Folder, File } dev;
        bool archive_is_folder;
        std::string state;
        std::optional<std::string> version;
        std::string detail;
    } cases[] = {
        {"nothing", false, std::nullopt, Case::None, false, "missing", std::nullopt,
         "Not installed yet; it is downloaded before the first join"},
        {"an archive with its version", true, std::string("1.0.0\r\n"), Case::None, false, "installed",
         std::string("1.0.0"), "v1.0.0 is installed"},
        {"an archive without a version file", true, std::nullopt, Case::None, false, "installed", std::nullopt,
         "Installed; version unknown until the next check"},
        {"an archive with a blank version file", true, std::string(" \n"), Case::None, false, "installed",
         std::nullopt, "Installed; version unknown until the next check"},
        {"a developer copy beside an archive", true, std::string("1.0.0\n"), Case::Folder, false, "dev",
         std::nullopt, "Unpacked developer copy at mods/unpacked/korvat is in use"},
        {"a file where the developer copy would be", true, std::string("1.0.0\n"), Case::File, false, "installed",
         std::string("1.0.0"), "v1.0.0 is installed"},
        {"a folder named Korvat.zip", false, std::nullopt, Case::None, true, "missing", std::nullopt,
         "Not installed yet; it is downloaded before the first join"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty user folder. Otherwise the developer folder of the fifth
        // case would still stand where the sixth writes a plain file.
        fs::remove_all(UserDir());
        if (c.archive) WriteBytes(Archive(), archive_bytes);
        if (c.archive_is_folder) fs::create_directories(Archive());
        if (c.version_file) WriteBytes(VersionFile(), *c.version_file);
        if (c.dev == Case::Folder) fs::create_directories(DevCopy());
        if (c.dev == Case::File) WriteBytes(DevCopy(), "not a folder");

        // A null gameDir names no game, so the answer is about the default user folder below the
        // data folder.
        auto run = Command("mod_status", {{"gameDir", nullptr}});
        ASSERT_EQ(run.answer["ok"], true) << run.out;
        const auto& r = run.answer["result"];
        EXPECT_EQ(r["state"], c.state);
        // An absent version is expected as JSON null. So "1.0.0\r\n" has to come back as "1.0.0"
        // without its line end, while a file holding only " \n" gives null.
        EXPECT_EQ(r["version"], c.version ? nlohmann::json(*c.version) : nlohmann::json());
        // The hash belongs to the "installed" state alone: the developer case has an archive on
        // disk too, yet its hash must be null. The expected value comes from the sha256sum tool,
        // not from the code under test.
        if (c.state == "installed") EXPECT_EQ(r["sha256"], Sha256Sum(Archive()));
        else EXPECT_TRUE(r["sha256"].is_null());
        EXPECT_EQ(r["path"], Archive().string());
        EXPECT_EQ(r["detail"], c.detail);
        EXPECT_TRUE(run.events.empty());
    }
    // Counted once after the loop, so it covers the runs of every case.
    EXPECT_EQ(directory->Requests().size(), 0u);
}

TEST_F(ModStatus, follows_the_user_folder_that_the_games_startup_ini_names) {
    const fs::path game = temp.path() / "game";
    const fs::path elsewhere = temp.path() / "elsewhere";
    WriteBytes(game / "startup.ini", "[FileSystem]\nuserpath = \"" + elsewhere.string() + "\"\n");
    // Nothing is put in the default folder, so "installed" can only come from the folder named in
    // the ini. The content is no real zip, which shows that status does not check the archive's
    // format.
    WriteBytes(elsewhere / "current" / "mods" / "multiplayer" / "Korvat.zip", "zip bytes");
    auto run = Command("mod_status", {{"gameDir", game.string()}});
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    EXPECT_EQ(run.answer["result"]["state"], "installed");
    EXPECT_EQ(run.answer["result"]["path"], (elsewhere / "current" / "mods" / "multiplayer" / "Korvat.zip").string());
}

}  // namespace
}  // namespace korvat_test
