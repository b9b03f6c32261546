// The game's user folder: "--user-path", startup.ini, BeamNG.Drive.ini and the default, and the
// INI rules behind them.
#include <gtest/gtest.h>

#include "game/game_folder.h"
#include "game/ini.h"
#include "game/user_folder.h"
#include "support/machine_fixture.h"
#include "platform/known_folders.h"

namespace game_test {
using namespace korvat_test;
namespace {

// Builds on the test machine by making a game folder and having it accepted before each test.
class UserFolderTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        game = MakeGame(temp.path() / "game");
        // UserFolder takes no game argument, so the game has to be accepted here first. A failed
        // ASSERT in SetUp makes gtest skip the test body.
        ASSERT_TRUE(Game::CheckCandidate(Game::WideFromPath(game), "test"));
    }
    fs::path game;
};

// The search over an in-memory file source: <game>/startup.ini and <local>/BeamNG/BeamNG.Drive.ini.
TEST(FindUserFolder, follows_startup_ini_then_the_game_ini_then_the_default) {
    // One variable is set and one is surely unset, so the cases can tell an expanded name from one
    // left as written.
    platform::SetEnvironment("KV_PROFILE", "/home/kv");
    platform::SetEnvironment("NOSUCHVAR", std::nullopt);
    const std::string startup = "/g/startup.ini";
    const std::string drive = "/local/BeamNG/BeamNG.Drive.ini";
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string expected;
    };
    // A relative path is joined to the folder of the ini it came from: "..\UserData" in
    // /g/startup.ini becomes /UserData, and "relative\path" in the game ini lands under
    // /local/BeamNG. An empty %% pair ends expansion for the rest of the value, so
    // "a%%b\%KV_PROFILE%" keeps both parts. UserPath counts only inside [filesystem], while
    // userFolder counts with or without a section.
    const std::vector<Case> cases = {
        {"quoted UserPath with a variable", {{startup, "[filesystem]\nUserPath = \"%KV_PROFILE%\\BeamNG\"\r\n"}}, "/home/kv/BeamNG"},
        {"section and key in any case", {{startup, "[FileSystem]\nuserpath=/data/bmg\n"}}, "/data/bmg"},
        {"UserPath before the section", {{startup, "UserPath=/x\n[filesystem]\n"}}, "/local/BeamNG/BeamNG.drive"},
        {"UserPath in another section", {{startup, "[other]\nUserPath=/x\n[filesystem]\n"}}, "/local/BeamNG/BeamNG.drive"},
        {"unset variable stays and is relative", {{startup, "[filesystem]\nUserPath=%NOSUCHVAR%\\x\n"}}, "/g/%NOSUCHVAR%/x"},
        {"nothing after %% expands", {{startup, "[filesystem]\nUserPath=a%%b\\%KV_PROFILE%\n"}}, "/g/a%%b/%KV_PROFILE%"},
        {"dot-dot is normalised away", {{startup, "[filesystem]\nUserPath=..\\UserData\n"}}, "/UserData"},
        {"empty value, then a second line", {{startup, "[filesystem]\nUserPath=\"\"\nUserPath=/second\n"}}, "/second"},
        {"drive path kept as written", {{startup, "[filesystem]\nUserPath=D:\\Games\\User\n"}}, "D:/Games/User"},
        {"game ini relative folder", {{drive, "userFolder=relative\\path\n"}}, "/local/BeamNG/relative/path"},
        {"game ini key in a section counts", {{drive, "\xEF\xBB\xBF[general]\nuserFolder = /abs\n"}}, "/abs"},
        {"startup.ini before the game ini", {{startup, "[filesystem]\nUserPath=/one\n"}, {drive, "userFolder=/two\n"}}, "/one"},
        {"startup.ini without the key", {{startup, "[filesystem]\nOther=/one\n"}, {drive, "userFolder=/two\n"}}, "/two"},
        {"no ini", {}, "/local/BeamNG/BeamNG.drive"},
    };
    for (const auto& c : cases) {
        // Stands in for the disk. A path missing from the case's map reads as a file that is not
        // there, and the lookup is by exact text, so the search must ask for /g/startup.ini
        // without a doubled slash.
        const auto source = [&](const fs::path& path, std::string& bytes) {
            const auto it = c.files.find(path.string());
            if (it == c.files.end()) return false;
            bytes = it->second;
            return true;
        };
        EXPECT_EQ(Game::FindUserFolder("/local", "/g/", source).string(), c.expected) << c.name;
    }
}

TEST(ReadIniValue, leaves_the_out_value_alone_when_nothing_matches) {
    std::string value = "before";
    // Neither line gives a value: an empty one counts as no match, and a line starting with a
    // semicolon is not taken for the key. The false return must leave the caller's text untouched.
    EXPECT_FALSE(Game::ReadIniValue("[a]\nkey=\n; key=x\n", "a", "key", value));
    EXPECT_EQ(value, "before");
    // Blanks are trimmed around the section, the key and the value, and again inside the quotes,
    // so the quoted " v " comes out as "v". Section and key compare without regard to case.
    EXPECT_TRUE(Game::ReadIniValue("[ a ]\n  key  =  \" v \" \n", "A", "KEY", value));
    EXPECT_EQ(value, "v");
    EXPECT_EQ(Game::TrimIniText(" \t\r"), "");
}

TEST_F(UserFolderTest, user_path_option_wins_when_it_exists_of_any_kind) {
    const fs::path folder = temp.path() / "mine";
    fs::create_directories(folder);
    WriteText(temp.path() / "file", "");
    // A competing startup.ini, which would send the folder elsewhere if the option did not come
    // first.
    WriteText(game / "startup.ini", "[filesystem]\nUserPath=/elsewhere\n");
    Core::CurrentOptions().user_path = folder.string();
    EXPECT_EQ(Game::UserFolder(), folder / "current");
    EXPECT_EQ(LinesWith("user folder from --user-path: " + folder.string()).size(), 1u);
    // A plain file is accepted as well: the option is only checked for existence, and "current" is
    // appended to whatever it names.
    Core::CurrentOptions().user_path = (temp.path() / "file").string();
    EXPECT_EQ(Game::UserFolder(), temp.path() / "file" / "current");
}

TEST_F(UserFolderTest, missing_user_path_warns_and_follows_the_game) {
    const fs::path user = temp.path() / "from-ini";
    // The folder from the ini has to exist, since the line expected at the end is logged for a
    // folder that is there; a missing one gets a warning instead.
    fs::create_directories(user);
    WriteText(game / "startup.ini", "[filesystem]\nUserPath=" + user.string() + "\n");
    Core::CurrentOptions().user_path = (temp.path() / "missing").string();
    // An option naming a missing path is not an error. It costs one warning, and the answer then
    // comes from the game's own ini.
    EXPECT_EQ(Game::UserFolder(), user / "current");
    EXPECT_EQ(LinesWith("--user-path " + (temp.path() / "missing").string() +
                        " does not exist; using the game's own user folder")
                  .size(),
              1u);
    EXPECT_EQ(LinesWith("user folder: " + user.string()).size(), 1u);
}

TEST_F(UserFolderTest, game_ini_in_local_data_moves_the_folder) {
    WriteText(data / "BeamNG" / "BeamNG.Drive.ini", "userFolder=relative\\path\n");
    // The value is relative to the folder holding the ini, not to the game folder, and its
    // backslashes become path separators.
    EXPECT_EQ(Game::UserFolder(), data / "BeamNG" / "relative" / "path" / "current");
}

TEST_F(UserFolderTest, default_folder_is_logged_as_missing_each_call_until_it_exists) {
    const fs::path base = data / "BeamNG" / "BeamNG.drive";
    // The message names the folder itself, without the "current" that the returned path carries.
    const std::string warn = "The game's user folder (" + base.string() +
                             ") does not exist yet; the game creates it on its first start";
    EXPECT_EQ(Game::UserFolder(), base / "current");
    EXPECT_EQ(Game::UserFolder(), base / "current");
    // Two calls give two lines, so the warning is not remembered between calls, and a missing
    // folder does not stop the path from being returned.
    EXPECT_EQ(LinesWith(warn).size(), 2u);
    fs::create_directories(base);
    // Once the folder exists the path is the same, but the ordinary line is logged in place of the
    // warning. It is counted once because the two earlier calls only warned.
    EXPECT_EQ(Game::ResolveUserFolder(), base / "current");
    EXPECT_EQ(LinesWith("user folder: " + base.string()).size(), 1u);
}

TEST_F(UserFolderTest, xdg_data_home_is_the_local_data_folder) {
    const fs::path xdg = temp.path() / "xdg";
    // The variable takes the place of the fixture's data folder. There is no ini beneath it, so
    // the default is built under the new base.
    platform::SetEnvironment("XDG_DATA_HOME", xdg.string());
    EXPECT_EQ(Game::UserFolder(), xdg / "BeamNG" / "BeamNG.drive" / "current");
}

}  // namespace
}  // namespace game_test
