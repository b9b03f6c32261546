// The game's user folder as the shell finds it: startup.ini of the game, then the game's own
// BeamNG.Drive.ini, then the default; folders from an ini that do not name an absolute path
// are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/testing.h"
#include "modinstall/user_folder.h"
#include "platform/known_folders.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Checks how modinstall::game_user_dir picks the game's user folder and how
// modinstall::expand_env_vars replaces variables, both called in this process. The fixture gives
// each test an empty game folder and local data folder, and the tests write ini files into them
// and compare the folder or the error that comes back. This helper creates missing parent folders
// first, and writes in binary mode so that line ends and byte-order marks reach the disk
// unchanged.
void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The text as UTF-16 little-endian with its byte-order mark, as Notepad may save it.
std::string Utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        // Low byte first, then a zero high byte: "/x" becomes 2F 00 78 00. This is right for ASCII
        // only, as a byte above 7F is not a character of its own in UTF-8.
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

class UserFolder : public ::testing::Test {
protected:
    // One variable is set and the other explicitly unset, so the results do not depend on the
    // environment the tests are started in.
    void SetUp() override {
        local = temp.path() / "local";
        game = temp.path() / "game";
        fs::create_directories(local);
        fs::create_directories(game);
        lib::testing::set_local_app_data(local);
        platform::SetEnvironment("KORVAT_TEST_ROOT", temp.path().string());
        platform::SetEnvironment("KORVAT_NO_SUCH_VARIABLE", std::nullopt);
    }
    // The environment outlives the test, so LOCALAPPDATA goes back to the value saved when the
    // fixture was built, before any test body could change it. If there was none, it is unset
    // again.
    void TearDown() override {
        lib::testing::set_local_app_data({});
        platform::SetEnvironment("KORVAT_TEST_ROOT", std::nullopt);
        platform::SetEnvironment("LOCALAPPDATA", saved_local);
    }

    korvat_test::TempFolder temp;
    fs::path local;
    fs::path game;
    // The variable itself: on POSIX GetEnvironment would answer the folder it stands for.
    std::optional<std::string> saved_local =
        std::getenv("LOCALAPPDATA") ? std::optional<std::string>(std::getenv("LOCALAPPDATA")) : std::nullopt;
};

TEST_F(UserFolder, is_found_by_the_games_rules_in_their_order) {
    const std::string root = temp.path().string();
    struct Case {
        const char* name;
        // In both ini columns nullopt means that the file is not written at all, which differs
        // from a file without a usable key.
        std::optional<std::string> startup;  // startup.ini in the game folder
        std::optional<std::string> drive;    // BeamNG.Drive.ini in LOCALAPPDATA/BeamNG
        std::string expected;                // the folder, or the start of the error
        bool error;
    } cases[] = {
        {"no ini at all", std::nullopt, std::nullopt, (local / "BeamNG" / "BeamNG.drive").string(), false},
        {"startup.ini in other letter cases, quoted, with a variable",
         "[FILESYSTEM]\r\n  USERPATH = \"%KORVAT_TEST_ROOT%/from-startup\"\r\n", "userFolder=" + root + "/not-this",
         root + "/from-startup", false},
        {"backslashes as the game writes them", "[filesystem]\nUserPath=%KORVAT_TEST_ROOT%\\a\\b\n", std::nullopt,
         root + "/a/b", false},
        {"UserPath before any section is not used", "UserPath=" + root + "/no\n[filesystem]\n",
         "userFolder=" + root + "/from-drive", root + "/from-drive", false},
        {"UserPath in another section is not used", "[other]\nUserPath=" + root + "/no\n", std::nullopt,
         (local / "BeamNG" / "BeamNG.drive").string(), false},
        {"userFolder counts in any section", std::nullopt, "[x]\nuserfolder=" + root + "/any-section\n",
         root + "/any-section", false},
        {"an empty value is passed over for a later one", std::nullopt,
         "userFolder=\"\"\nuserFolder = " + root + "/second\n", root + "/second", false},
        {"comments hold no key", std::nullopt, "# userFolder=" + root + "/hash\n; userFolder=" + root + "/semi\n",
         (local / "BeamNG" / "BeamNG.drive").string(), false},
        {"byte-order marks are skipped", std::nullopt, "\xEF\xBB\xBF\xEF\xBB\xBFuserFolder=" + root + "/bom\n",
         root + "/bom", false},
        {"a UTF-16 file counts as absent", std::nullopt,
         Utf16("userFolder=/x\n"),
         (local / "BeamNG" / "BeamNG.drive").string(), false},
        {"an unset variable is refused", "[filesystem]\nUserPath=%KORVAT_NO_SUCH_VARIABLE%\\BeamNG\n", std::nullopt,
         "BeamNG's user folder names the environment variable KORVAT_NO_SUCH_VARIABLE, which is not set", true},
        {"a relative folder is refused", std::nullopt, "userFolder=relative\\path\n",
         "BeamNG's user folder is not an absolute path", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the case before must not take part in this one. Removing a file that does not
        // exist is no error, so the first case passes here too.
        fs::remove(game / "startup.ini");
        fs::remove(local / "BeamNG" / "BeamNG.Drive.ini");
        if (c.startup) Write(game / "startup.ini", *c.startup);
        if (c.drive) Write(local / "BeamNG" / "BeamNG.Drive.ini", *c.drive);
        // The table shows the order: with both files usable, from-startup wins over not-this. A
        // UserPath outside [filesystem] is ignored, so from-drive is taken. A startup.ini naming
        // an unset variable ends in an error and does not fall back to the default.
        auto found = modinstall::game_user_dir(game.string());
        if (c.error) {
            ASSERT_FALSE(found.ok());
            // rfind with position 0 matches only at the start, so the message may go on after the
            // expected text.
            EXPECT_EQ(found.error().rfind(c.expected, 0), 0u) << found.error();
        } else {
            ASSERT_TRUE(found.ok()) << found.error();
            EXPECT_EQ(found.value(), fs::path(c.expected));
        }
    }
    // Nothing named after an unexpanded variable was made anywhere.
    EXPECT_FALSE(fs::exists("%KORVAT_NO_SUCH_VARIABLE%"));
}

TEST_F(UserFolder, without_LOCALAPPDATA_even_a_usable_startup_ini_is_not_read) {
    // This file alone would give a valid folder, so the error below shows that LOCALAPPDATA is
    // required before startup.ini can count.
    Write(game / "startup.ini", "[filesystem]\nUserPath=" + temp.path().string() + "/u\n");
    // Both sources have to go: the folder set for testing in SetUp and the variable itself. The
    // variable is made empty rather than removed, and the message still calls it not set.
    lib::testing::set_local_app_data({});
    platform::SetEnvironment("LOCALAPPDATA", "");
    auto found = modinstall::game_user_dir(game.string());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "LOCALAPPDATA is not set, so BeamNG's user folder cannot be found");
}

// Text that cannot be expanded stays as it is, without an error; refusing an unset variable is
// left to game_user_dir. A lone percent sign as in "50%" is kept, and after a leading "%%" even
// the variable that is set stays unexpanded.
TEST_F(UserFolder, expands_only_what_it_can) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"%KORVAT_TEST_ROOT%/x", temp.path().string() + "/x"},
        {"a/%KORVAT_NO_SUCH_VARIABLE%/b", "a/%KORVAT_NO_SUCH_VARIABLE%/b"},
        {"%%/%KORVAT_TEST_ROOT%", "%%/%KORVAT_TEST_ROOT%"},
        {"50%", "50%"},
    };
    for (const auto& c : cases) EXPECT_EQ(modinstall::expand_env_vars(c.text), c.expected) << c.text;
}

}  // namespace
