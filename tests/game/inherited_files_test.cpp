// The game and every other program this process starts inherit none of the core's files: the
// ".part" file of a download that is being written, the log. The test game records what it
// holds open as it starts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/launcher.h"
#include "base/log.h"
#include "content/part_file.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "support/temp_folder.h"
#include "testkit/child_process.h"

namespace {

namespace fs = std::filesystem;

// The open files of each start the test game recorded.
std::vector<std::vector<std::string>> RecordedOpenFiles(const fs::path& record) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("open_files"))
            out.push_back(entry["open_files"].get<std::vector<std::string>>());
    }
    return out;
}

// Both ways of starting a program: the game's (a process group of its own, the standard
// streams only) and a helper's with pipes, which passes on whatever is not close-on-exec.
TEST(InheritedFiles, a_started_program_holds_neither_a_part_file_nor_the_log) {
    korvat_test::TempFolder t;
    const fs::path record = t.path() / "starts.jsonl";
    std::ofstream(t.path() / "scenario.json") << nlohmann::json{{"record", record.string()}}.dump();
    platform::SetEnvironment("KORVAT_TEST_GAME_SCENARIO", (t.path() / "scenario.json").string());
    LauncherDirectory(t.path() / "launcher");
    Log::Open();
    auto digest = ContentSync::NewSha256();
    ContentSync::PartFile part(t.path() / "mod.zip.part", digest);
    ASSERT_TRUE(part.Open(0));
    ASSERT_TRUE(part.Write("bytes", 5));

    const fs::path game = korvat_test::BuiltProgram("testkit/korvat-test-game");
    std::uint32_t pid = 0;
    ASSERT_EQ(platform::StartProcess(game, {}, t.path(), pid), 0);
    platform::ProcessHandle handle;
    ASSERT_TRUE(handle.Open(pid));
    EXPECT_EQ(handle.WaitFor(30000), platform::ProcessHandle::Wait::Ended);
    korvat_test::ChildProcess helper;
    ASSERT_TRUE(helper.Start(game, {}));
    EXPECT_EQ(helper.Wait(30000), 0);
    part.Close();
    Log::Close();
    platform::SetEnvironment("KORVAT_TEST_GAME_SCENARIO", std::nullopt);

    const auto starts = RecordedOpenFiles(record);
    ASSERT_EQ(starts.size(), 2u);
    for (const auto& files : starts) {
        EXPECT_FALSE(files.empty());  // its standard streams at least
        for (const auto& name : files) {
            EXPECT_EQ(name.find("mod.zip.part"), std::string::npos) << name;
            EXPECT_EQ(name.find("launcher.log"), std::string::npos) << name;
        }
    }
}

}  // namespace
