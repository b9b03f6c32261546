// detect_game and verify_game through korvat-testkit-shell, over the registry's stand-in file,
// the game's ini and Steam's library list in temporary folders.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "platform/known_folders.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps line ends and the byte order mark exactly as the case gives them on every
// platform. The stream is a temporary, so the file is closed, and its content readable by the
// shell, when the statement ends.
void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// SetUp lays out game folders that differ in one respect each, Run builds the surroundings of one
// case and asks a fresh shell, and the Reply helpers build the whole expected answer for
// comparison.
class GameDetection : public ::testing::Test {
protected:
    // Program and version vary separately: good has both, with blanks around the version to be
    // trimmed, only-json lacks the program, the Steam library's copy lacks integrity.json, and
    // blank-version has one that says nothing.
    void SetUp() override {
        Write(good() / "Bin64" / "BeamNG.drive.x64.exe", "exe");
        Write(good() / "integrity.json", R"({"version": " 0.32.1 "})");
        Write(only_json() / "integrity.json", R"({"version": "0.30"})");
        fs::create_directories(empty());
        Write(library_game() / "Bin64" / "BeamNG.drive.x64.exe", "exe");
        Write(blank_version() / "Bin64" / "BeamNG.drive.x64.exe", "exe");
        Write(blank_version() / "integrity.json", R"({"version": "  "})");
    }
    // The environment belongs to the whole test process, so it is cleared here to keep later tests
    // from looking into this test's deleted folder.
    void TearDown() override {
        platform::SetEnvironment("LOCALAPPDATA", std::nullopt);
        platform::SetEnvironment("KORVAT_REGISTRY_FILE", std::nullopt);
    }

    fs::path root() const { return temp_.path(); }
    fs::path good() const { return root() / "games" / "good"; }
    fs::path only_json() const { return root() / "games" / "only-json"; }
    fs::path empty() const { return root() / "games" / "empty"; }
    fs::path blank_version() const { return root() / "games" / "blank-version"; }
    // A library whose folder name holds a backslash: libraryfolders.vdf writes it doubled.
    fs::path library() const { return root() / "steam\\lib"; }
    fs::path library_game() const { return library() / "steamapps" / "common" / "BeamNG.drive"; }
    fs::path steam() const { return root() / "steam"; }

    // One case's world: the game's ini (empty: none), the registry's stand-in and Steam's list.
    json Run(int row, const std::string& ini, const json& registry, const std::string& vdf, const std::string& cmd,
             const json& args = json::object()) {
        // Each case has its own local folder, so an ini written for one row cannot be found by the
        // next.
        const fs::path local = root() / ("local-" + std::to_string(row));
        fs::create_directories(local);
        if (!ini.empty()) Write(local / "BeamNG" / "BeamNG.Drive.ini", ini);
        const fs::path registry_file = root() / ("registry-" + std::to_string(row) + ".json");
        Write(registry_file, registry.dump());
        // Steam's folder has a fixed path, because the rows name it in their registry values
        // before Run is called. Its list is therefore removed each time, or a row without one
        // would see the previous row's.
        fs::remove_all(steam() / "steamapps");
        if (!vdf.empty()) Write(steam() / "steamapps" / "libraryfolders.vdf", vdf);
        // Both variables must be set before the runner is created, since the shell is a separate
        // process that gets its environment when it starts.
        platform::SetEnvironment("LOCALAPPDATA", local.string());
        platform::SetEnvironment("KORVAT_REGISTRY_FILE", registry_file.string());
        korvat_test::ShellRunner shell({"--data-dir", (root() / "data").string()});
        shell.Send(1, cmd, args);
        json answer = shell.Answer(1);
        shell.Finish();
        return answer;
    }
    // There are two ok members. The outer one says that the command ran and stays true even when
    // no game is found; the inner one is true for the status "found" alone.
    static json Reply(const fs::path& path, const json& version, const std::string& status, const std::string& detail) {
        return {{"id", 1},
                {"ok", true},
                {"result",
                 {{"path", path.string()}, {"version", version}, {"ok", status == "found"}, {"status", status}, {"detail", detail}}}};
    }
    // The version appears twice, as a value and in the text: "0.32.1" also gives the detail
    // "Version 0.32.1".
    json Found(const fs::path& path, const std::string& version) const {
        return Reply(path, version, "found", "Version " + version);
    }
    static json NotFound() {
        return Reply("", nullptr, "not_found",
                     "Could not find a BeamNG.drive install. Browse to it, or launch the game once so Steam writes its path.");
    }
    // The version is independent of the program file: a folder with just integrity.json still
    // reports its "0.30", while an empty one reports null.
    static json MissingExe(const fs::path& path, const json& version) {
        return Reply(path, version, "missing_exe", "No Bin64\\BeamNG.drive.x64.exe in this folder");
    }
    static json User(const json& values) { return {{"HKEY_CURRENT_USER", values}}; }

    korvat_test::TempFolder temp_;
};

// Each row fills in some of the sources and expects the complete answer, so a wrong order of
// sources shows up as a wrong path.
TEST_F(GameDetection, detect_game_tries_each_source_in_turn) {
    // The four backslashes in this literal are two in the file, which the reader turns into one,
    // giving the folder "steam\lib" that library() names. An undoubled reading would look for a
    // folder that does not exist.
    const std::string vdf = "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root().string() +
                            "/steam\\\\lib\"\n\t}\n}\n";
    // Two separators follow the folder and the expected path has none, so all trailing ones must
    // go, not just one.
    const json uninstall_wow = {{"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 284160",
                                 {{"InstallLocation", good().string() + "//"}}}};
    struct Row {
        const char* name;
        std::string ini;
        json registry;
        std::string vdf;
        json expected;
    };
    // Take the row with three installPath lines: the first is empty and ends the ini source,
    // although the third names a good folder. The registry's rootpath is asked next and leads to
    // only-json, so the answer is a missing program with version 0.30. A lookup that went on
    // through the ini would have answered 0.32.1.
    const std::vector<Row> rows = {
        {"nothing anywhere", "", json::object(), "", NotFound()},
        {"ini with a quoted folder", "\xEF\xBB\xBF[x]\ninstallPath = \"" + good().string() + "\"\n", json::object(), "",
         Found(good(), "0.32.1")},
        {"ini with a colon and a trailing separator", "installPath: " + good().string() + "/\n", json::object(), "",
         Found(good(), "0.32.1")},
        {"ini in another letter case", "InstallPath=" + good().string() + "\n", json::object(), "", NotFound()},
        {"the ini's first value ends the source, the registry follows",
         "installPath=\ninstallPath=" + empty().string() + "\ninstallPath=" + good().string() + "\n",
         User({{"Software\\BeamNG\\BeamNG.drive", {{"rootpath", only_json().string() + "/"}}}}), "",
         MissingExe(only_json(), "0.30")},
        {"a rootpath of another type is passed over for an uninstall entry",
         {""},
         {{"HKEY_CURRENT_USER",
           {{"Software\\BeamNG\\BeamNG.drive", {{"rootpath", {{"type", "REG_DWORD"}, {"data", 5}}}}}}},
          {"HKEY_LOCAL_MACHINE", uninstall_wow}},
         "", Found(good(), "0.32.1")},
        {"a multi-string rootpath of one folder is that folder",
         "",
         User({{"Software\\BeamNG\\BeamNG.drive",
                {{"rootpath", {{"type", "REG_MULTI_SZ"}, {"data", {good().string(), ""}}}}}}}),
         "", Found(good(), "0.32.1")},
        {"a multi-string rootpath of two folders is one text of two lines, no folder",
         "",
         User({{"Software\\BeamNG\\BeamNG.drive",
                {{"rootpath", {{"type", "REG_MULTI_SZ"}, {"data", {good().string(), good().string()}}}}}}}),
         "", NotFound()},
        {"an expandable rootpath is taken literally",
         "",
         User({{"Software\\BeamNG\\BeamNG.drive", {{"rootpath", {{"type", "REG_EXPAND_SZ"}, {"data", "%TEMP_GAME%"}}}}}}),
         "", NotFound()},
        {"Steam's libraries",
         "",
         User({{"Software\\Valve\\Steam", {{"SteamPath", steam().string()}}}}),
         vdf,
         Reply(library_game(), nullptr, "found", "Install found, version unknown")},
        {"an unquoted library path names nothing",
         "",
         User({{"Software\\Valve\\Steam", {{"SteamPath", steam().string()}}}}),
         "\"path\" " + library().string() + "\n", NotFound()},
        {"the machine's Steam folder is not asked once the user's has no list",
         "",
         {{"HKEY_CURRENT_USER", {{"Software\\Valve\\Steam", {{"SteamPath", (root() / "no-steam").string()}}}}},
          {"HKEY_LOCAL_MACHINE", {{"SOFTWARE\\Valve\\Steam", {{"InstallPath", steam().string()}}}}}},
         vdf, NotFound()},
    };
    // The variable names a real install on purpose. If the shell expanded %TEMP_GAME% in the
    // registry value, that row would find the game instead of answering not_found.
    platform::SetEnvironment("TEMP_GAME", good().string());
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Run(++index, row.ini, row.registry, row.vdf, "detect_game"), row.expected);
    }
    // TearDown does not know this variable, so it is removed here.
    platform::SetEnvironment("TEMP_GAME", std::nullopt);
}

// A given folder is trimmed of blanks and trailing separators and then judged by itself. A path
// that leads to a file gets the same answer as one that leads nowhere.
TEST_F(GameDetection, verify_game_judges_the_folder_given) {
    struct Row {
        json path;
        json expected;
    };
    const std::vector<Row> rows = {
        {"  " + good().string() + "//", Found(good(), "0.32.1")},
        {only_json().string(), MissingExe(only_json(), "0.30")},
        {empty().string(), MissingExe(empty(), nullptr)},
        {blank_version().string(), Reply(blank_version(), nullptr, "found", "Install found, version unknown")},
        {(root() / "missing").string() + "/", Reply(root() / "missing", nullptr, "invalid_path", "That folder does not exist")},
        {(root() / "games" / "good" / "integrity.json").string(),
         Reply(root() / "games" / "good" / "integrity.json", nullptr, "invalid_path", "That folder does not exist")},
        // A blank path runs the search, as detect_game does.
        {" ", Found(good(), "0.32.1")},
    };
    int index = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.dump());
        // The ini names the good folder in every row, yet the empty folder still gives
        // missing_exe: a given path is never replaced by a search result. The same ini is what
        // lets the blank path find a game.
        EXPECT_EQ(Run(++index, "installPath=" + good().string() + "\n", json::object(), "", "verify_game",
                      {{"path", row.path}}),
                  row.expected);
    }
    const json refused = Run(200, "", json::object(), "", "verify_game", {{"path", good().string() + "\t"}});
    // Only the outer ok is checked, which says that the argument was accepted and not what was
    // found.
    EXPECT_EQ(refused["ok"], true) << refused.dump();  // trimmed: a tab at the end is white space
    // The hex escape ends before the letter x, so this is the byte 1 followed by "x". The control
    // character stands inside the path, where trimming the end cannot remove it.
    const json control = Run(201, "", json::object(), "", "verify_game", {{"path", good().string() + "\x01x"}});
    EXPECT_EQ(control, (json{{"id", 1}, {"ok", false}, {"error", "a path must not hold control characters"}}));
}

}  // namespace
