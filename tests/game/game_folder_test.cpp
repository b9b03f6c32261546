// Finding the game's installation from the option, the game's ini file, the registry and the
// Steam libraries, alone and in precedence.
#include <gtest/gtest.h>

#include "game/game_folder.h"
#include "game/ini.h"
#include "game/registry_string.h"
#include "game/steam.h"
#include "support/machine_fixture.h"
#include "platform/registry.h"
#include "platform/known_folders.h"

namespace game_test {
using namespace korvat_test;
namespace {

using nlohmann::json;

// The order matters: IsSteam takes SteamPath and everything after it as Steam sources, so a source
// of another kind must be added before SteamPath.
enum class Source { Option, Ini, HkcuRootPath, HklmUninstall, HkcuUninstall, HklmWowUninstall, HkcuWowUninstall,
                    SteamPath, SteamInstallPath, DotSteam, LocalShareSteam };

// Plants a game folder in one or more of the places the search reads: an option, an ini file, a
// registry store kept as JSON, or a Steam library file. Registry entries collect in registry_, so
// several sources can be present at once and compete.
class GameFolderTest : public MachineTest {
protected:
    // Records `folder` in the source; folders that should hold the game get its files.
    void Give(Source source, const fs::path& folder) {
        const std::string text = folder.string();
        const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 284160";
        const std::string wow = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 284160";
        switch (source) {
            case Source::Option: Core::CurrentOptions().game_dir = text; break;
            // The key stands at the top with no section header, because ReadInstallPathIni ignores
            // it once a section has begun.
            case Source::Ini: WriteText(data / "BeamNG" / "BeamNG.Drive.ini", "installPath=" + text + "\n"); break;
            case Source::HkcuRootPath: registry_["HKEY_CURRENT_USER"]["Software\\BeamNG\\BeamNG.drive"]["rootpath"] = text; break;
            case Source::HklmUninstall: registry_["HKEY_LOCAL_MACHINE"][uninstall]["InstallLocation"] = text; break;
            case Source::HkcuUninstall: registry_["HKEY_CURRENT_USER"][uninstall]["InstallLocation"] = text; break;
            case Source::HklmWowUninstall: registry_["HKEY_LOCAL_MACHINE"][wow]["InstallLocation"] = text; break;
            case Source::HkcuWowUninstall: registry_["HKEY_CURRENT_USER"][wow]["InstallLocation"] = text; break;
            case Source::SteamPath:
                // The registry gets the folder of Steam, not that of the game; the game is reached
                // only through the library file there. The names \"reg\" and \"hklm\" keep the two
                // Steam folders apart when a case uses both.
                registry_["HKEY_CURRENT_USER"]["Software\\Valve\\Steam"]["SteamPath"] = SteamFolderFor(folder, "reg").string();
                break;
            case Source::SteamInstallPath:
                registry_["HKEY_LOCAL_MACHINE"]["SOFTWARE\\Valve\\Steam"]["InstallPath"] = SteamFolderFor(folder, "hklm").string();
                break;
            case Source::DotSteam: WriteVdf(home / ".steam" / "steam", folder); break;
            case Source::LocalShareSteam: WriteVdf(home / ".local" / "share" / "Steam", folder); break;
        }
        // The whole object is written each time, so entries from earlier calls stay in the store.
        SetRegistry(registry_);
    }

    // A Steam folder whose only library holds `game` as steamapps/common/BeamNG.drive: the
    // game folder of a Steam source is the library's, so the library is game's grandparent's parent.
    fs::path SteamFolderFor(const fs::path& library, const std::string& name) {
        // Kept apart from the library, so the game cannot be found beside Steam itself but only by
        // following the library file.
        const fs::path steam = temp.path() / ("steam-" + name);
        WriteVdf(steam, library);
        return steam;
    }

    // The path goes into the file unescaped, so it must hold no quotes or backslashes, which the
    // reader treats specially.
    static void WriteVdf(const fs::path& steam, const fs::path& library) {
        WriteText(steam / "steamapps" / "libraryfolders.vdf",
                  "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() +
                      "\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n}\n");
    }

    static bool IsSteam(Source s) { return s >= Source::SteamPath; }

    // Where the source's game lies: the folder itself, or the library's game folder for Steam.
    static fs::path GameFolderOf(Source s, const fs::path& folder) {
        return IsSteam(s) ? folder / "steamapps" / "common" / "BeamNG.drive" : folder;
    }

    // Cuts off what stands before the message. If there is not exactly one such line it returns
    // the count, for example \"lines: 0\", so the failed comparison shows what went wrong.
    std::string FoundLine() {
        const auto lines = LinesWith("GameDir from ");
        if (lines.size() != 1) return "lines: " + std::to_string(lines.size());
        return lines[0].substr(lines[0].find("GameDir from "));
    }

    json registry_ = json::object();
};

struct Case {
    const char* name;
    std::vector<std::pair<Source, bool>> sources;  // source, holds the game
    // An index into `sources`, not a Source value.
    std::size_t winner;
    const char* label;
};

TEST_F(GameFolderTest, each_source_alone_and_in_precedence_gives_its_game_dir_line) {
    // The first cases have one source each. The later ones mostly list the weaker source first, so
    // a winner is due to the order of the search and not to the order in which the sources were
    // planted.
    const std::vector<Case> cases = {
        {"option", {{Source::Option, true}}, 0, "--game-dir"},
        {"ini", {{Source::Ini, true}}, 0, "BeamNG.Drive.ini"},
        {"hkcu rootpath", {{Source::HkcuRootPath, true}}, 0, "HKCU Software\\BeamNG\\BeamNG.drive"},
        {"hklm uninstall", {{Source::HklmUninstall, true}}, 0, "Steam App 284160 registry"},
        {"hkcu uninstall", {{Source::HkcuUninstall, true}}, 0, "Steam App 284160 registry (HKCU)"},
        {"hklm wow uninstall", {{Source::HklmWowUninstall, true}}, 0, "Steam App 284160 registry"},
        {"hkcu wow uninstall", {{Source::HkcuWowUninstall, true}}, 0, "Steam App 284160 registry (HKCU)"},
        {"steam path", {{Source::SteamPath, true}}, 0, "Steam libraryfolders.vdf"},
        {"steam install path", {{Source::SteamInstallPath, true}}, 0, "Steam libraryfolders.vdf"},
        {"~/.steam/steam", {{Source::DotSteam, true}}, 0, "Steam libraryfolders.vdf"},
        {"~/.local/share/Steam", {{Source::LocalShareSteam, true}}, 0, "Steam libraryfolders.vdf"},
        {"option before all", {{Source::SteamPath, true}, {Source::HkcuRootPath, true}, {Source::Ini, true}, {Source::Option, true}}, 3, "--game-dir"},
        {"ini before registry", {{Source::HklmUninstall, true}, {Source::HkcuRootPath, true}, {Source::Ini, true}}, 2, "BeamNG.Drive.ini"},
        {"bad option searches", {{Source::Option, false}, {Source::HkcuRootPath, true}}, 1, "HKCU Software\\BeamNG\\BeamNG.drive"},
        {"bad ini goes on", {{Source::Ini, false}, {Source::HkcuUninstall, true}}, 1, "Steam App 284160 registry (HKCU)"},
        {"hklm before hkcu", {{Source::HkcuUninstall, true}, {Source::HklmUninstall, true}}, 1, "Steam App 284160 registry"},
        // The machine key's 32-bit view is the WOW6432Node key, so that entry is found first.
        {"32-bit view before user key", {{Source::HklmWowUninstall, true}, {Source::HkcuUninstall, true}}, 0, "Steam App 284160 registry"},
        {"user key before wow user key", {{Source::HkcuWowUninstall, true}, {Source::HkcuUninstall, true}}, 1, "Steam App 284160 registry (HKCU)"},
        {"registry before steam", {{Source::SteamPath, true}, {Source::HkcuWowUninstall, true}}, 1, "Steam App 284160 registry (HKCU)"},
        {"steam registry before linux folders", {{Source::DotSteam, true}, {Source::SteamPath, true}}, 1, "Steam libraryfolders.vdf"},
    };
    // Counts sources rather than cases. As each case has at least one, both the machine's name and
    // the folder names differ from case to case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMachine("case-" + std::to_string(n));
        // Must be emptied by hand, since Give adds to it and writes it out whole; entries of the
        // previous case would otherwise compete in this one.
        registry_ = json::object();
        std::vector<fs::path> games;
        for (const auto& [source, holds] : c.sources) {
            const fs::path folder = temp.path() / ("case" + std::to_string(n++));
            // Made even when the source does not hold the game, so a \"bad\" source names a folder
            // that exists but lacks the game's files.
            fs::create_directories(GameFolderOf(source, folder));
            if (holds) MakeGame(GameFolderOf(source, folder));
            Give(source, folder);
            // Filled in the order of c.sources, so `winner` fits both lists.
            games.push_back(GameFolderOf(source, folder));
        }
        ASSERT_NO_THROW(Game::FindGameFolder());
        // The stored game folder ends in a separator, though none of the sources recorded one.
        const std::string expected_folder = games[c.winner].string() + "/";
        EXPECT_EQ(Game::GameFolder().string(), expected_folder);
        EXPECT_EQ(FoundLine(), "GameDir from " + std::string(c.label) + ": " + expected_folder);
        // The warning is due only when a bad option was given. Only the first source is looked at,
        // so a case with a bad option must list it first.
        EXPECT_EQ(LinesWith("--game-dir is not a BeamNG.drive folder; searching for the game").size(),
                  c.sources[0].first == Source::Option && !c.sources[0].second ? 1u : 0u);
    }
}

// Nothing is planted here, so every source comes up empty. The code 4 must reach both the
// exception and Core::ExitCode, and the message must be logged once as an error.
TEST_F(GameFolderTest, no_installation_ends_the_run_with_4_and_the_message) {
    const std::string message =
        "BeamNG.drive was not found. Choose its folder (the launcher's Settings > Game, or --game-dir), or start the "
        "game once so it records where it is.";
    try {
        Game::FindGameFolder();
        FAIL() << "the search returned";
    } catch (const SessionFinishedException& e) {
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(Core::ExitCode(), 4);
    const auto errors = LinesWith("Error  \xE2\x80\xBA " + message);
    EXPECT_EQ(errors.size(), 1u);
}

// A recorded SteamPath settles where Steam is. Although the library behind InstallPath holds a
// game, it is not tried when SteamPath's folder has no library file.
TEST_F(GameFolderTest, steam_path_without_library_file_fails_without_reading_install_path) {
    const fs::path library = temp.path() / "lib";
    MakeGame(library / "steamapps" / "common" / "BeamNG.drive");
    registry_["HKEY_CURRENT_USER"]["Software\\Valve\\Steam"]["SteamPath"] = (temp.path() / "no-steam").string();
    // Give writes registry_ whole, so the SteamPath set just above goes into the store with it.
    Give(Source::SteamInstallPath, library);
    // SearchGameFolder reports a failure by its result, where FindGameFolder ends the run with an
    // exception.
    EXPECT_FALSE(Game::SearchGameFolder());
}

TEST_F(GameFolderTest, quoted_padded_option_with_trailing_separators_ends_in_one_separator) {
    const fs::path game = MakeGame(temp.path() / "My Game");
    // One form has blanks outside the quotes and slashes inside them, the other a tab, backslashes
    // and a line end without quotes. The blank inside \"My Game\" must survive both.
    for (const std::string& option : {"  \"" + game.string() + "///\" ", "\t" + game.string() + "\\\\\r\n"}) {
        Core::CurrentOptions().game_dir = option;
        Game::FindGameFolder();
        EXPECT_EQ(Game::GameFolder().string(), game.string() + "/") << option;
    }
}

// Only existence counts: empty files are enough, and one of the three names will do. Another exe
// in Bin64, a plain file in place of the folder, and an empty path are all refused.
TEST_F(GameFolderTest, game_files_are_any_of_the_three_and_need_a_folder) {
    const fs::path root = temp.path();
    WriteText(root / "exe" / "Bin64" / "BeamNG.drive.x64.exe", "");
    WriteText(root / "stub" / "BeamNG.drive.exe", "");
    fs::create_directories(root / "folder" / "integrity.json");  // of any file type
    WriteText(root / "empty" / "Bin64" / "other.exe", "");
    WriteText(root / "file", "");
    EXPECT_TRUE(Game::HasGameFiles(root / "exe"));
    EXPECT_TRUE(Game::HasGameFiles(root / "stub"));
    EXPECT_TRUE(Game::HasGameFiles(root / "folder"));
    EXPECT_FALSE(Game::HasGameFiles(root / "empty"));
    EXPECT_FALSE(Game::HasGameFiles(root / "file"));
    EXPECT_FALSE(Game::HasGameFiles(""));
}

TEST_F(GameFolderTest, candidate_with_environment_reference_expands_or_loses_it) {
    const fs::path games = temp.path() / "games";
    MakeGame(games / "BeamNG.drive");
    platform::SetEnvironment("GAMES", games.string());
    EXPECT_TRUE(Game::CheckCandidate(u"%GAMES%/BeamNG.drive", "test"));
    EXPECT_EQ(Game::GameFolder().string(), (games / "BeamNG.drive").string() + "/");
    platform::SetEnvironment("GAMES", std::nullopt);
    // With the variable unset the reference becomes nothing, which leaves \"/BeamNG.drive\" at the
    // root, where no game is expected.
    EXPECT_FALSE(Game::CheckCandidate(u"%GAMES%/BeamNG.drive", "test"));
}

TEST(ExpandPathVars, expands_the_three_forms_and_copies_the_rest) {
    platform::SetEnvironment("KV_A", "alpha");
    platform::SetEnvironment("_KV_B9", "beta");
    platform::SetEnvironment("KV_UNSET", std::nullopt);
    // An unset variable gives empty text, while text that forms no reference is copied: a name
    // cannot be empty or start with a digit, and a brace must be closed. In \"%%KV_A%\" the first
    // percent sign is therefore kept and the second opens the reference, giving \"%alpha\".
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"%KV_A%\\x", u"alpha\\x"},
        {u"${KV_A}/x", u"alpha/x"},
        {u"$_KV_B9-x", u"beta-x"},
        {u"$KV_A.y", u"alpha.y"},
        {u"%KV_UNSET%\\x", u"\\x"},
        {u"$KV_UNSET/x", u"/x"},
        {u"100%", u"100%"},
        {u"%%KV_A%", u"%alpha"},
        {u"a$", u"a$"},
        {u"${KV_A", u"${KV_A"},
        {u"${}", u"${}"},
        {u"$1", u"$1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Game::ExpandPathVars(in), out) << WideToUtf8(in);
}

TEST(ReadInstallPathIni, finds_the_key_before_any_section_only) {
    // The value comes back raw, with its leading blank and carriage return, while blanks around
    // the key and a byte order mark are skipped. The key is case-sensitive, the first match wins,
    // and a section header ends the search.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"installPath = C:\\Games\\BeamNG.drive\r\n", " C:\\Games\\BeamNG.drive\r"},
        {"\xEF\xBB\xBFinstallPath=/x\n", "/x"},
        {"; comment\n# other\n  \tinstallPath\t=/y", "/y"},
        {"[section]\ninstallPath=/x\n", ""},
        {"InstallPath=/x\n", ""},
        {"no equals\ninstallPath=/a\ninstallPath=/b\n", "/a"},
        {"installPathX=/x\n", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Game::ReadInstallPathIni(in), out) << in;
}

TEST_F(GameFolderTest, steam_library_file_values_unescape_doubled_backslashes_and_skip_open_quotes) {
    const fs::path vdf = temp.path() / "libraryfolders.vdf";
    WriteText(vdf,
              "\"libraryfolders\"\n{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t\t\"path\"\t\t\"E:\\broken\n"
              "\t\t\"path\"\t\"/lib\\\\\\x\"\n\"label\"\t\"\"\n");
    const auto libraries = Game::SteamLibraryFolders(vdf);
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_EQ(libraries[0].string(), "D:\\SteamLibrary");
    EXPECT_EQ(libraries[1].string(), "/lib\\\\x");
    // A missing file gives an empty list and not an error.
    EXPECT_TRUE(Game::SteamLibraryFolders(temp.path() / "missing.vdf").empty());
}

// The ancestor's name is matched whatever its case, here \"SteamApps\". The manifest is found two
// levels above the game folder, in \"manifest\" for \"manifest/games/BeamNG.drive\".
TEST_F(GameFolderTest, steam_install_is_told_by_steamapps_ancestor_or_app_manifest) {
    const fs::path root = temp.path();
    fs::create_directories(root / "lib" / "SteamApps" / "common" / "BeamNG.drive");
    fs::create_directories(root / "elsewhere" / "games" / "BeamNG.drive");
    fs::create_directories(root / "manifest" / "games" / "BeamNG.drive");
    WriteText(root / "manifest" / "appmanifest_284160.acf", "");
    EXPECT_TRUE(Game::IsSteamInstall(root / "lib" / "SteamApps" / "common" / "BeamNG.drive/"));
    EXPECT_FALSE(Game::IsSteamInstall(root / "elsewhere" / "games" / "BeamNG.drive/"));
    EXPECT_TRUE(Game::IsSteamInstall(root / "manifest" / "games" / "BeamNG.drive/"));
    // With a trailing separator the path's last part is empty, so parent_path would first only
    // strip the separator. Both spellings must still lead to the same manifest.
    EXPECT_TRUE(Game::IsSteamInstall(root / "manifest" / "games" / "BeamNG.drive"));
}

TEST_F(GameFolderTest, find_steam_takes_steam_exe_then_install_path) {
    WriteText(temp.path() / "a" / "steam.exe", "");
    WriteText(temp.path() / "b" / "steam.exe", "");
    json store;
    // SteamExe names the program itself and InstallPath only its folder. This file does not exist,
    // so the search has to move on to InstallPath.
    store["HKEY_CURRENT_USER"]["Software\\Valve\\Steam"]["SteamExe"] = (temp.path() / "missing.exe").string();
    store["HKEY_LOCAL_MACHINE"]["SOFTWARE\\Valve\\Steam"]["InstallPath"] = (temp.path() / "b").string();
    SetRegistry(store);
    EXPECT_EQ(Game::FindSteam(), temp.path() / "b" / "steam.exe");
    // This 32-bit entry now wins over the plain one, which still points to \"b\".
    store["HKEY_LOCAL_MACHINE"]["SOFTWARE\\WOW6432Node\\Valve\\Steam"]["InstallPath"] = (temp.path() / "a").string();
    SetRegistry(store);
    EXPECT_EQ(Game::FindSteam(), temp.path() / "a" / "steam.exe");
    // A SteamExe that exists comes before both InstallPath entries, so the answer changes back
    // from \"a\" to \"b\".
    store["HKEY_CURRENT_USER"]["Software\\Valve\\Steam"]["SteamExe"] = (temp.path() / "b" / "steam.exe").string();
    SetRegistry(store);
    EXPECT_EQ(Game::FindSteam(), temp.path() / "b" / "steam.exe");
    SetRegistry(json::object());
    EXPECT_TRUE(Game::FindSteam().empty());
}

TEST_F(GameFolderTest, wine_key_is_added_only_under_wine) {
    platform::SetEnvironment("USER", "player");
    SetRegistry(json::object());
    Game::AddWineSteamKey();
    // The store must still be the same text, which shows that nothing was written outside Wine.
    EXPECT_EQ(ReadText(registry_file), "{}");
    EXPECT_TRUE(LinesWith("Wine").empty());

    // A key below Software\\Wine is enough to count as running under Wine.
    SetRegistry(json::parse(R"({"HKEY_CURRENT_USER": {"Software\\Wine\\Drives": {}}})"));
    Game::AddWineSteamKey();
    platform::RegistryValue value;
    // Read back in lower case, which also shows that key names are matched without regard to case.
    ASSERT_EQ(platform::ReadRegistryValue(platform::RegistryRoot::CurrentUser, "software\\valve\\steam\\apps\\284160",
                                          "name", platform::RegistryView::View64, value),
              0);
    EXPECT_EQ(value.type, platform::RegistryType::String);
    EXPECT_EQ(value.text, "BeamNG.drive");
    EXPECT_EQ(LinesWith("Running under Wine/Proton: added Steam's key for BeamNG.drive").size(), 1u);
}

TEST_F(GameFolderTest, registry_views_redirect_the_machine_software_key_only) {
    using platform::RegistryRoot;
    using platform::RegistryView;
    // The machine key holds different values for the two views, while the user key has one for
    // both. A value that is an object names its type beside its data; a bare string needs neither.
    SetRegistry(json::parse(R"({"HKEY_LOCAL_MACHINE": {"SOFTWARE\\WOW6432Node\\Vendor": {"v": "32"}, "SOFTWARE\\Vendor": {"v": {"type": "REG_EXPAND_SZ", "data": "64"}, "n": {"type": "REG_DWORD", "data": 7}}},
                                 "HKEY_CURRENT_USER": {"Software\\Shared": {"v": "both"}}})"));
    platform::RegistryValue v;
    ASSERT_EQ(platform::ReadRegistryValue(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor", "v", RegistryView::View32, v), 0);
    EXPECT_EQ(v.text, "32");
    ASSERT_EQ(platform::ReadRegistryValue(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor", "v", RegistryView::View64, v), 0);
    EXPECT_EQ(v.type, platform::RegistryType::ExpandString);
    EXPECT_EQ(v.text, "64");
    ASSERT_EQ(platform::ReadRegistryValue(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor", "n", RegistryView::View64, v), 0);
    EXPECT_EQ(v.type, platform::RegistryType::Dword);
    EXPECT_EQ(v.number, 7u);
    ASSERT_EQ(platform::ReadRegistryValue(RegistryRoot::CurrentUser, "Software\\Shared", "v", RegistryView::View32, v), 0);
    EXPECT_EQ(v.text, "both");
    // A number is not turned into text: the string reader gives an empty result for it, but it
    // accepts an expandable string, as the next check shows.
    EXPECT_EQ(ReadRegistryString(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor", "n"), u"");
    EXPECT_EQ(ReadRegistryString(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor", "v"), u"64");
    // Results are error numbers: 0 for success, ENOENT for a key that is not there.
    EXPECT_EQ(platform::ReadRegistryValue(RegistryRoot::CurrentUser, "Software\\Missing", "v", RegistryView::View64, v), ENOENT);
}

TEST_F(GameFolderTest, registry_store_named_by_the_start_up_is_read_and_written_when_no_variable_names_one) {
    // The variable has to go first, because the store it names would be used instead of the one
    // set below.
    platform::SetEnvironment("KORVAT_REGISTRY_FILE", std::nullopt);
    const fs::path file = temp.path() / "launcher" / "registry.json";
    platform::SetRegistryStoreFile(file);
    EXPECT_EQ(platform::RegistryStoreFile(), file);
    // Neither the file nor its \"launcher\" folder has been made by the test, so the write has to
    // create both.
    EXPECT_EQ(platform::WriteRegistryString(platform::RegistryRoot::CurrentUser, "Software\\X", "v", "t",
                                            platform::RegistryView::View64),
              0);
    // Key and value are both asked for in another case than they were written in.
    EXPECT_EQ(ReadRegistryString(platform::RegistryRoot::CurrentUser, "software\\x", "V"), u"t");
    EXPECT_TRUE(fs::exists(file));
    // An empty path takes the setting back. It belongs to the whole process and would otherwise
    // reach later tests; here it also lets the default below XDG_CONFIG_HOME show.
    platform::SetRegistryStoreFile({});
    platform::SetEnvironment("XDG_CONFIG_HOME", (temp.path() / "config").string());
    EXPECT_EQ(platform::RegistryStoreFile(), temp.path() / "config" / "korvat" / "registry.json");
}

// An unreadable store counts as having no keys, but a write must fail and leave the file as it is,
// since replacing it would destroy whatever it held.
TEST_F(GameFolderTest, registry_store_that_is_not_json_reads_empty_and_is_never_overwritten) {
    WriteText(registry_file, "not json");
    EXPECT_FALSE(platform::RegistryKeyExists(platform::RegistryRoot::CurrentUser, "Software", platform::RegistryView::View64));
    EXPECT_NE(platform::WriteRegistryString(platform::RegistryRoot::CurrentUser, "Software\\X", "v", "t",
                                            platform::RegistryView::View64),
              0);
    EXPECT_EQ(ReadText(registry_file), "not json");
}

// The letter, the blank and \"(beta)\" are dropped from the string. A version that is a number, a
// file that is not valid JSON and a missing file each give empty text instead of an exception. The
// same file is rewritten between calls, so each call has to read it afresh.
TEST_F(GameFolderTest, version_keeps_digits_and_dots_of_a_string_only) {
    const fs::path game = temp.path() / "g";
    WriteText(game / "integrity.json", "{\"version\":\"v0.32.1.0 (beta)\"}");
    EXPECT_EQ(Game::ReadVersion(game), "0.32.1.0");
    WriteText(game / "integrity.json", "{\"version\":32}");
    EXPECT_EQ(Game::ReadVersion(game), "");
    WriteText(game / "integrity.json", "[");
    EXPECT_EQ(Game::ReadVersion(game), "");
    EXPECT_EQ(Game::ReadVersion(temp.path() / "none"), "");
}

}  // namespace
}  // namespace game_test
