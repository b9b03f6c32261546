// The launcher folder, cache and content commands through korvat-testkit-shell.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "content/cache_listing.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps line endings as they are, which the exact comparisons need.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the content is written out
// before a shell is started on it.
void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// GoogleTest makes a new fixture for each test, so each test has a data folder of its own. Within
// a test, the shells share that folder, and so a setting stored by one command is seen by the
// next.
class ContentCommands : public ::testing::Test {
protected:
    fs::path helper() const { return temp_.path() / "Korvat" / "helper"; }
    fs::path cfg() const { return helper() / "Launcher.cfg"; }
    // The file named to --record-opener; open_folder's test reads it to learn what was opened.
    fs::path opened() const { return temp_.path() / "opened.txt"; }
    korvat_test::ShellRunner Shell() {
        return korvat_test::ShellRunner({"--data-dir", temp_.path().string(), "--record-opener", opened().string()});
    }
    // Runs one command in a runner of its own and answers its answer line.
    json Run(const std::string& cmd, const json& args = json::object()) {
        // The answer is awaited before the shell is finished. The id is fixed at 1, which Ok and
        // Error below rely on.
        auto shell = Shell();
        shell.Send(1, cmd, args);
        json answer = shell.Answer(1);
        shell.Finish();
        return answer;
    }
    // These compare as JSON values, where the order of fields does not count; tests that care
    // about the order search the output text instead. Ok(nullptr) is an answer whose result is
    // null.
    static json Ok(const json& result) { return {{"id", 1}, {"ok", true}, {"result", result}}; }
    static json Error(const std::string& text) { return {{"id", 1}, {"ok", false}, {"error", text}}; }

    korvat_test::TempFolder temp_;
};

TEST(DisplayName, drops_the_digest_and_the_enc_suffix) {
    // A digest is a hyphen and eight hexadecimal digits, in either case, before the extension or
    // at the end. The .enc goes first: a-b-0a1b2c3d.zip.enc becomes a-b-0a1b2c3d.zip and then
    // a-b.zip. The g in 0a1b2c3g is no such digit, so that name stays whole.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"mymod-0a1b2c3d.zip", "mymod.zip"}, {"other.zip.enc", "other.zip"}, {"tool-beta.zip", "tool-beta.zip"},
        {"abc-DEADBEEF.zip", "abc.zip"},     {"abc-0a1b2c3d", "abc"},         {".enc", ""},
        {"a-b-0a1b2c3d.zip.enc", "a-b.zip"}, {"x-0a1b2c3g.zip", "x-0a1b2c3g.zip"},
    };
    for (const auto& [file, name] : rows) EXPECT_EQ(content::display_name(file), name) << file;
}

TEST(ReservedName, is_compared_as_windows_compares_names) {
    // Case and any run of closing dots and spaces are ignored, but a leading space or a further
    // extension makes another name.
    const std::pair<const char*, bool> rows[] = {
        {"known_servers.json", true},  {"Known_Servers.JSON", true}, {"known_servers.json...", true},
        {"known_servers.json. .", true}, {"pending_delete.json ", true}, {" known_servers.json", false},
        {"known_servers.json.zip", false}, {"known_servers", false},  {"mod-0a1b2c3d.zip", false},
    };
    for (const auto& [name, reserved] : rows) EXPECT_EQ(content::is_reserved_name(name), reserved) << name;
}

TEST_F(ContentCommands, content_list_shows_cached_files_largest_first) {
    const fs::path cache = helper() / "cache";
    // The larger file comes later by name, so a listing sorted by name would fail.
    Write(cache / "mymod-0a1b2c3d.zip", std::string(3000, 'a'));
    Write(cache / "other.zip.enc", std::string(5000, 'b'));
    // None of the next four may be listed: two reserved names, a file in a subfolder, and a link
    // that would show other.zip.enc a second time.
    Write(cache / "known_servers.json", "{}");
    Write(cache / "pending_delete.json", "{}");
    Write(cache / "sub" / "inner.zip", "x");
    fs::create_symlink(cache / "other.zip.enc", cache / "link.zip");
    auto shell = Shell();
    shell.Send(1, "content_list");
    const json answer = shell.Answer(1);
    shell.Finish();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const json& list = answer["result"];
    // Stops the test here if the list is short, since reading past the end of a const JSON array
    // is undefined.
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[1]["file"], "mymod-0a1b2c3d.zip");
    EXPECT_EQ(list[1]["name"], "mymod.zip");
    EXPECT_EQ(list[1]["bytes"], 3000);
    // The time differs from run to run, so only its type is checked, and the text searched for
    // below ends just before its value.
    EXPECT_TRUE(list[1]["downloaded_at"].is_number_integer());
    // The answer's text keeps the record's field order.
    EXPECT_NE(shell.Stdout().find(R"({"file":"other.zip.enc","name":"other.zip","bytes":5000,"downloaded_at":)"),
              std::string::npos)
        << shell.Stdout();
}

TEST_F(ContentCommands, content_delete_removes_only_bare_cached_file_names) {
    const fs::path cache = helper() / "cache";
    Write(cache / "mod-0a1b2c3d.zip", "m");
    Write(cache / "known_servers.json", "{}");
    Write(cache / "sub" / "inner.zip", "x");
    Write(temp_.path() / "outside.zip", "o");
    // The link has an ordinary cached name but is the same file as known_servers.json, so a check
    // of names alone would let it be deleted.
    fs::create_hard_link(cache / "known_servers.json", cache / "pins-0a1b2c3d.zip");
    struct Row {
        std::string file;
        json answer;
    };
    // The length is given because a C string would end at the NUL: 18 characters of name, the NUL
    // and the x make 20.
    const std::string nul_name = std::string("known_servers.json\0x", 20);
    // The order matters at the end: the same file is deleted once and is then gone. A folder such
    // as sub passes as a name but is answered like a missing file.
    const std::vector<Row> rows = {
        {"../../../outside.zip", Error("../../../outside.zip is not a cached content file")},
        {"sub/inner.zip", Error("sub/inner.zip is not a cached content file")},
        {"C:x.zip", Error("C:x.zip is not a cached content file")},
        {"", Error(" is not a cached content file")},
        {"..", Error(".. is not a cached content file")},
        {"known_servers.json", Error("known_servers.json is not a cached content file")},
        {"pending_delete.json", Error("pending_delete.json is not a cached content file")},
        // Names that Windows takes for the pin store, and another link of it.
        {"Known_Servers.json", Error("Known_Servers.json is not a cached content file")},
        {"known_servers.json.", Error("known_servers.json. is not a cached content file")},
        {"known_servers.json . ", Error("known_servers.json .  is not a cached content file")},
        {"known_servers.json::$DATA", Error("known_servers.json::$DATA is not a cached content file")},
        {"mod.zip:pins", Error("mod.zip:pins is not a cached content file")},
        {"PENDING_DELETE.JSON", Error("PENDING_DELETE.JSON is not a cached content file")},
        {"pins-0a1b2c3d.zip", Error("pins-0a1b2c3d.zip is not a cached content file")},
        {nul_name, Error("a path must not hold control characters")},
        {"mod\n.zip", Error("a path must not hold control characters")},
        {"gone.zip", Error("gone.zip is no longer in the cache")},
        {"sub", Error("sub is no longer in the cache")},
        {"mod-0a1b2c3d.zip", Ok(nullptr)},
        {"mod-0a1b2c3d.zip", Error("mod-0a1b2c3d.zip is no longer in the cache")},
    };
    // One shell takes all the rows, so a refusal must leave it able to answer the next command.
    auto shell = Shell();
    int id = 0;
    for (const auto& row : rows) {
        shell.Send(++id, "content_delete", {{"file", row.file}});
        json expected = row.answer;
        // Ok and Error carry id 1, which is replaced by this row's own.
        expected["id"] = id;
        EXPECT_EQ(shell.Answer(id), expected) << row.file;
    }
    shell.Finish();
    // The answers alone would not show a file that was refused and deleted all the same.
    EXPECT_TRUE(fs::exists(cache / "known_servers.json"));
    EXPECT_TRUE(fs::exists(cache / "pins-0a1b2c3d.zip"));
    EXPECT_TRUE(fs::exists(cache / "sub" / "inner.zip"));
    EXPECT_TRUE(fs::exists(temp_.path() / "outside.zip"));
}

TEST_F(ContentCommands, set_cache_dir_rewrites_launcher_cfg_keeping_the_other_settings) {
    const fs::path folder = temp_.path() / "my cache";
    // Comments are accepted when reading but are lost in the rewrite. The name outside ASCII must
    // come back as plain UTF-8, not as escapes.
    Write(cfg(), "// the player's settings\n{\n  \"Port\": 4444, /* port */\n  \"Name\": \"Игрок\",\n"
                 "  \"DefaultServer\": \"h:1\",\n  \"ServerFingerprint\": \"\",\n  \"CacheDirectory\": \"./cache\"\n}\n");
    EXPECT_EQ(Run("set_cache_dir", {{"path", "  " + folder.string() + " "}}), Ok(folder.string()));
    // The rewrite sorts the keys, indents by two spaces and ends without a newline. dump() quotes
    // and escapes the folder as the file does.
    const std::string expected = "{\n  \"CacheDirectory\": " + json(folder.string()).dump() +
                                 ",\n  \"DefaultServer\": \"h:1\",\n  \"Name\": \"Игрок\",\n  \"Port\": 4444,\n"
                                 "  \"ServerFingerprint\": \"\"\n}";
    EXPECT_EQ(Read(cfg()), expected);
    // The test never made this folder, so the command did.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(helper() / "Launcher.cfg.part"));
    // The next session's cache folder, and the content commands', is the new one.
    EXPECT_EQ(Run("cache_dir"), Ok(folder.string()));

    struct Row {
        json path;
        json answer;
        std::string stored;  // CacheDirectory afterwards
    };
    // The rows run in order on one settings file, and a refused path leaves what the row before
    // stored: the first keeps the folder set above, the last keeps "./cache" from the reset before
    // it. A missing or blank path resets to "./cache" and is answered with the full path.
    const std::vector<Row> rows = {
        {"relative/cache", Error("Cache path must be an absolute directory"), folder.string()},
        {nullptr, Ok((helper() / "cache").string()), "./cache"},
        {"   ", Ok((helper() / "cache").string()), "./cache"},
        {"\\\\?\\" + folder.string(), Ok(folder.string()), folder.string()},
        {folder.string() + "\x01", Error("a path must not hold control characters"), folder.string()},
        // White space is trimmed before control characters are looked for.
        {"\t" + folder.string() + "\t\n", Ok(folder.string()), folder.string()},
        {"\t \r\n", Ok((helper() / "cache").string()), "./cache"},
        {"\t" + folder.string() + "\x7f\t", Error("a path must not hold control characters"), "./cache"},
    };
    for (const auto& row : rows) {
        json args = json::object();
        // A null path stands for a command sent without the argument.
        if (!row.path.is_null()) args["path"] = row.path;
        EXPECT_EQ(Run("set_cache_dir", args), row.answer) << row.path;
        const json written = json::parse(Read(cfg()));
        EXPECT_EQ(written["CacheDirectory"], row.stored) << row.path;
        // Port is looked at after each row, because each successful one rewrites the whole file.
        EXPECT_EQ(written["Port"], 4444);
    }
}

// A settings file that exists but cannot be read, or is not one object, is left as it is: a
// rewrite would lose the player's settings.
TEST_F(ContentCommands, set_cache_dir_leaves_a_settings_file_it_cannot_read_untouched) {
    const fs::path folder = temp_.path() / "c";
    struct Row {
        const char* name;
        std::function<void()> make;
        std::string error_start;
    };
    const std::vector<Row> rows = {
        {"not json", [&] { Write(cfg(), "{\"Port\": 4444,"); }, "could not read " + cfg().string()},
        {"an array", [&] { Write(cfg(), "[1]"); }, "could not read " + cfg().string()},
        {"trailing text", [&] { Write(cfg(), "{\"Port\": 1} x"); }, "could not read " + cfg().string()},
        {"a folder", [&] { fs::create_directories(cfg()); }, "could not read " + cfg().string()},
        // Settings padded past a mebibyte would read as JSON, but no reader takes that much.
        {"too long", [&] { Write(cfg(), "{\"Port\": 4444}" + std::string(1 << 20, ' ')); },
         "could not read " + cfg().string() + ": larger than a file of its kind can be"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the file, or the folder that one row puts in its place, before the next row is
        // made.
        fs::remove_all(cfg());
        row.make();
        // Stays empty for the folder row, which has no content to compare afterwards.
        const std::string before = fs::is_regular_file(cfg()) ? Read(cfg()) : "";
        const json answer = Run("set_cache_dir", {{"path", folder.string()}});
        ASSERT_EQ(answer["ok"], false) << answer.dump();
        // rfind from position 0 asks whether the text starts with this. What follows is left open
        // except in the last row, which gives its reason.
        EXPECT_EQ(answer["error"].get<std::string>().rfind(row.error_start, 0), 0u) << answer.dump();
        if (!before.empty()) {
            EXPECT_EQ(Read(cfg()), before);
        }
    }
    // An empty file holds no settings to lose.
    fs::remove_all(cfg());
    // White space alone counts as empty too, so the command starts new settings instead of
    // refusing.
    Write(cfg(), "  \n");
    EXPECT_EQ(Run("set_cache_dir", {{"path", folder.string()}}), Ok(folder.string()));
}

// Each step of the write names itself: the side file that could not be written, or the
// settings file that was not replaced.
TEST_F(ContentCommands, set_cache_dir_names_the_side_file_it_could_not_write) {
    const fs::path folder = temp_.path() / "c";
    Write(cfg(), "{\"Port\": 4444}");
    fs::create_directories(helper() / "Launcher.cfg.part");  // no file can be written there
    const json answer = Run("set_cache_dir", {{"path", folder.string()}});
    ASSERT_EQ(answer["ok"], false) << answer.dump();
    const std::string prefix = "could not write " + (helper() / "Launcher.cfg.part").string() + ": ";
    EXPECT_EQ(answer["error"].get<std::string>().rfind(prefix, 0), 0u) << answer.dump();
    // Some reason must follow the prefix, but its wording comes from elsewhere and is not
    // compared.
    EXPECT_GT(answer["error"].get<std::string>().size(), prefix.size());
    // The side file is written before the settings are replaced, so a failure there leaves them as
    // they were.
    EXPECT_EQ(Read(cfg()), "{\"Port\": 4444}");
}

TEST_F(ContentCommands, open_folder_opens_real_folders_only) {
    const fs::path folder = temp_.path() / "folder";
    fs::create_directories(folder);
    Write(temp_.path() / "file.txt", "x");
    // A link is refused even when it leads to a real folder.
    fs::create_symlink(folder, temp_.path() / "link-to-folder");
    fs::create_symlink(temp_.path() / "file.txt", temp_.path() / "link-to-file");
    struct Row {
        std::string path;
        json answer;
    };
    const std::vector<Row> rows = {
        {(temp_.path() / "file.txt").string(), Error((temp_.path() / "file.txt").string() + " is not a folder")},
        {(temp_.path() / "link-to-folder").string(), Error((temp_.path() / "link-to-folder").string() + " is not a folder")},
        {(temp_.path() / "link-to-file").string(), Error((temp_.path() / "link-to-file").string() + " is not a folder")},
        {(temp_.path() / "missing").string(), Error((temp_.path() / "missing").string() + " is not a folder")},
        {folder.string() + std::string("\0", 1), Error("a path must not hold control characters")},
        {folder.string(), Ok(nullptr)},
    };
    for (const auto& row : rows) EXPECT_EQ(Run("open_folder", {{"path", row.path}}), row.answer) << row.path;
    // All the shells record to the same file, so a single line shows that none of the refused
    // paths was opened.
    EXPECT_EQ(Read(opened()), folder.string() + "\n");
}

TEST_F(ContentCommands, helper_info_names_the_embedded_core_and_its_folder) {
    auto shell = Shell();
    shell.Send(1, "helper_info");
    shell.Finish();
    // The answer's text keeps the record's order.
    const std::string out = shell.Stdout();
    // The raw strings need the x delimiter because the text itself holds a closing bracket
    // followed by a quote, which would end a plain one.
    const std::string expected = R"x({"id":1,"ok":true,"result":{"program":"Korvat Core (In-Process Monolith)","lead":[],"data_dir":)x" +
                                 json(helper().string()).dump() + R"x(,"version":"Korvat Core v1.4.2 (Embedded)"}})x";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    // No other command ran, so the shell makes the helper folder without being asked to store
    // anything.
    EXPECT_TRUE(fs::is_directory(helper()));
}

}  // namespace
