// Switching the client mod on in the game's mods/db.json.
#include <gtest/gtest.h>

#include <chrono>

#include "game/mod_db.h"
#include "support/machine_fixture.h"

namespace game_test {
using namespace korvat_test;
namespace {

// Checks that the client mod's entries in db.json are switched on and nothing else in the user
// folder changes. The tests run the Game functions on a folder below the fixture's temp folder and
// judge them by the file's text, its modification time, the names left beside it and the log
// lines. WriteDb has to run before the call under test, because it sets both the old text and the
// old time that the later checks compare with.
class ModDbTest : public MachineTest {
protected:
    fs::path user() const { return temp.path() / "user"; }
    fs::path db() const { return user() / "mods" / "db.json"; }

    // Writes db.json with a modification time in the past, so that any rewrite shows.
    void WriteDb(const std::string& text) const {
        WriteText(db(), text);
        fs::last_write_time(db(), fs::file_time_type::clock::now() - std::chrono::hours(24));
    }

    std::uint64_t WriteTime() const {
        platform::FileStatus status;
        platform::StatPath(db(), status);
        return status.write_time;
    }

    // A directory listing comes in no fixed order. That does no harm while the expected list holds
    // one name; a test that expects more has to sort first.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(db().parent_path())) names.push_back(e.path().filename().string());
        return names;
    }
};

// An entry is switched only if it is an object whose active is false or missing. An active of
// another type stays as it is and costs one warning, without holding up the other entry: with
// "yes" beside false, the false becomes true, "yes" stays and one warning is logged.
TEST_F(ModDbTest, edge_cases_switch_on_only_existing_entries_and_leave_the_rest_untouched) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // empty: the file is not rewritten
        std::size_t warnings = 0;
    };
    // The expected texts are compact and have their keys in sorted order, as the JSON library
    // writes them: b, a without active comes back as a, active, b. A new case must be written the
    // same way.
    const std::vector<Case> cases = {
        {"inactive entry with another member",
         R"({"mods": {"multiplayerkorvat": {"dirname": "/mods/multiplayer/", "active": false}}, "version": 1})",
         R"({"mods":{"multiplayerkorvat":{"active":true,"dirname":"/mods/multiplayer/"}},"version":1})"},
        {"entry without active", R"({"mods":{"multiplayerkorvat":{"b":2,"a":1}}})",
         R"({"mods":{"multiplayerkorvat":{"a":1,"active":true,"b":2}}})"},
        {"both already active", R"({"mods": {"multiplayerkorvat": {"active": true}, "korvat": {"active": true}}})", ""},
        {"only korvat inactive", R"({"mods":{"korvat":{"active":false},"other":{"active":false}}})",
         R"({"mods":{"korvat":{"active":true},"other":{"active":false}}})"},
        {"non-ASCII kept raw", "{\"mods\":{\"korvat\":{\"title\":\"Mod \xC3\xA9\\u00e9\"}}}",
         "{\"mods\":{\"korvat\":{\"active\":true,\"title\":\"Mod \xC3\xA9\xC3\xA9\"}}}"},
        {"mods is an array", R"({"mods":[{"korvat":{"active":false}}]})", ""},
        {"the file is an array", R"([{"mods":{"korvat":{"active":false}}}])", ""},
        {"entry is not an object", R"({"mods":{"korvat":true,"multiplayerkorvat":"x"}})", ""},
        {"comments are malformed", "{\"mods\":{\"korvat\":{\"active\":false}}} // note", ""},
        {"trailing comma is malformed", R"({"mods":{"korvat":{"active":false},}})", ""},
        {"no mods member", R"({"other":{}})", ""},
        {"active that is a text, the other entry switched",
         R"({"mods":{"multiplayerkorvat":{"active":"yes"},"korvat":{"active":false}}})",
         R"({"mods":{"korvat":{"active":true},"multiplayerkorvat":{"active":"yes"}}})", 1},
        {"active that is a number alone", R"({"mods":{"korvat":{"active":1}}})", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The warning counts hold for one case alone. The last two cases expect 1 each, so lines
        // of the case before must be gone by now.
        NewMachine("m");
        WriteDb(c.before);
        // Has to be read after WriteDb, which sets the time back by a day; a rewrite then differs
        // even on a file system with coarse times.
        const auto time_before = WriteTime();
        EXPECT_NO_THROW(Game::EnableClientModInDb(user()));
        if (c.after.empty()) {
            EXPECT_EQ(ReadText(db()), c.before);
            EXPECT_EQ(WriteTime(), time_before);
        } else {
            EXPECT_EQ(ReadText(db()), c.after);
            EXPECT_NE(WriteTime(), time_before);
        }
        EXPECT_EQ(LinesWith("Warn").size(), c.warnings);
        EXPECT_TRUE(LinesWith("Error").empty());
        EXPECT_EQ(FolderEntries(), std::vector<std::string>{"db.json"});
    }
}

TEST_F(ModDbTest, failed_replace_keeps_the_old_file_and_leaves_no_side_file) {
    const std::string before = R"({"mods":{"korvat":{"active":false}}})";
    WriteDb(before);
    // Only the rename onto db.json fails; other operations get 0 and go on, so the failure comes
    // at the last step of the replacement.
    platform::SetFaultHook([this](platform::FileOp op, const fs::path& path) {
        return op == platform::FileOp::Rename && path == db() ? EACCES : 0;
    });
    // Not guarded, so an exception would fail the test: a failed write is to be logged only.
    Game::EnableClientModInDb(user());
    EXPECT_EQ(ReadText(db()), before);
    EXPECT_EQ(LinesWith("Could not write " + db().string()).size(), 1u);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"db.json"});
}

TEST_F(ModDbTest, user_folder_without_mods_folder_gets_nothing_created) {
    fs::create_directories(user());
    Game::PrepareMultiplayerMods(user());
    EXPECT_TRUE(fs::is_empty(user()));
    EXPECT_TRUE(LinesWith("Error").empty());
}

}  // namespace
}  // namespace game_test
