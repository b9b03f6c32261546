// Whole start-ups of the launcher program, each in a process of its own: the game found (or
// not) on a machine of the test's own, the user folder prepared and the loopback token written.
#include <gtest/gtest.h>

#include <thread>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "testkit/child_process.h"
#include "support/machine_fixture.h"
#include "platform/known_folders.h"

namespace game_test {
namespace {

using namespace korvat_test;
using nlohmann::json;

// The program is started as a real process, so the tests below judge it by its exit code, its log
// and the files it leaves behind.
const fs::path kLauncher = korvat_test::BuiltProgram("cli/korvat-launcher");

// Each test drives one run at a time through the single process handle. The launcher folder is
// handed to the program as its data folder, so registry.json is placed there before a start and
// logs/launcher.log is read from there.
class StartupRunTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        launcher = temp.path() / "launcher";
        fs::create_directories(launcher);
    }

    void TearDown() override {
        // A run that did not end is not left behind holding the test's output.
        if (process.is_open() && process.WaitFor(0) == platform::ProcessHandle::Wait::Running) {
            // The kill is followed by a wait, so that the process is gone before the base class
            // tears down the machine it was running on. The is_open test covers a test that never
            // got as far as starting a run.
            platform::SendSignal(process.pid(), platform::ProcessSignal::Kill);
            process.WaitFor(10000);
        }
        MachineTest::TearDown();
    }

    // Puts --data-dir ahead of the caller's arguments and leaves the handle open on the new
    // process. The handle is shared, so an earlier run has to be ended through ExitCode before the
    // next Start. EXPECT is used since gtest's ASSERT macros can't stand in a function that
    // returns a value.
    std::uint32_t Start(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--data-dir", launcher.string()});
        std::uint32_t pid = 0;
        EXPECT_EQ(platform::StartProcess(kLauncher, arguments, temp.path(), pid), 0);
        EXPECT_TRUE(process.Open(pid));
        return pid;
    }

    // Waits for the end before asking for the code. 0xFFFFFFFF comes back when the run did not end
    // or its code could not be read, and it equals none of the codes the tests expect.
    std::uint32_t ExitCode() {
        if (process.WaitFor(60000) != platform::ProcessHandle::Wait::Ended) {
            ADD_FAILURE() << "the run did not end";
            return 0xFFFFFFFF;
        }
        std::uint32_t code = 0xFFFFFFFF;
        EXPECT_TRUE(process.ExitCode(code));
        return code;
    }

    std::string Log() const { return ReadText(launcher / "logs" / "launcher.log"); }

    fs::path launcher;
    platform::ProcessHandle process;
};

TEST_F(StartupRunTest, run_without_any_installation_ends_with_4_and_the_message) {
    const std::string message =
        "BeamNG.drive was not found. Choose its folder (the launcher's Settings > Game, or --game-dir), or start the "
        "game once so it records where it is.";
    // The folder "nothing" is not created, so the option is refused and the search goes on,
    // finding no game either.
    Start({"--no-launch", "--game-dir", (temp.path() / "nothing").string()});
    EXPECT_EQ(ExitCode(), 4u);
    const std::string log = Log();
    EXPECT_NE(log.find("--game-dir is not a BeamNG.drive folder; searching for the game"), std::string::npos) << log;
    // Said once: the search's own Error line, no second report of the same end.
    const auto first = log.find("Error  \xE2\x80\xBA " + message + "\n");
    EXPECT_NE(first, std::string::npos) << log;
    // The prefix before the message is 11 bytes long, so this search begins 11 bytes before the
    // end of the first copy. That is past its start, and a hit could only be a second copy.
    EXPECT_EQ(log.find(message, first + message.size()), std::string::npos) << log;
    EXPECT_EQ(log.find("Failure in FindGame"), std::string::npos) << log;
}

TEST_F(StartupRunTest, run_finds_the_game_in_the_launchers_registry_file_and_prepares_the_user_folder) {
    // The store beside Launcher.cfg, not one named by the environment.
    platform::SetEnvironment("KORVAT_REGISTRY_FILE", std::nullopt);
    const fs::path game = MakeGame(temp.path() / "BeamNG.drive");
    WriteText(launcher / "registry.json",
              json{{"HKEY_CURRENT_USER", {{"Software\\BeamNG\\BeamNG.drive", {{"rootpath", game.string()}}}}}}.dump());
    const fs::path user = temp.path() / "user" / "current";
    const fs::path mods = user / "mods";
    // The mod starts switched off; the run has to turn this one flag on and leave the rest of the
    // text as it is.
    WriteText(mods / "db.json", R"({"mods":{"korvat":{"active":false}}})");
    WriteText(mods / "multiplayer" / "left.zip", "left");
    WriteText(mods / "multiplayer" / ".korvat-managed.json",
              R"({"left.zip":"360f84035942243c6a36537ae2f8673485e6c04455a0a85a0db19690f2541480"})");
    // The managed list names left.zip alone, yet both spellings have to be gone at the end.
    WriteText(mods / "multiplayer" / "Left.zip", "left");  // same bytes, other case

    std::vector<std::string> tokens;
    // Two runs over the same folders show that each writes a new token, and that a second start
    // leaves an already prepared folder in the same state.
    for (int run = 0; run < 2; ++run) {
        fs::remove(launcher / "logs" / "launcher.log");  // the wait below reads this run's lines only
        const int port = FreePortPair();
        ASSERT_NE(port, 0);
        const auto pid = Start({"--no-launch", "--port", std::to_string(port), "--user-path",
                                (temp.path() / "user").string()});
        const fs::path token = user / "settings" / "korvat_loopback.token";
        // Polls the log until the token line appears. The wait on the process doubles as the pause
        // between looks, and it leaves the loop early if the run ends by itself, so a failed start
        // does not use up all 3000 turns.
        for (int i = 0; i < 3000 && Log().find("(Auth) wrote loopback token") == std::string::npos; ++i) {
            if (process.WaitFor(10) == platform::ProcessHandle::Wait::Ended) break;
        }
        // With --no-launch the run stays up after writing the token, so it has to be asked to end;
        // 130 is the exit code that goes with this signal.
        platform::SendSignal(pid, platform::ProcessSignal::Terminate);
        ASSERT_EQ(ExitCode(), 130u) << Log();
        const std::string log = Log();
        EXPECT_NE(log.find("GameDir from HKCU Software\\BeamNG\\BeamNG.drive: " + game.string() + "/\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("found BeamNG.drive 0.32.1.0 at " + game.string() + "/"), std::string::npos);
        tokens.push_back(ReadText(token));
        EXPECT_EQ(tokens.back().size(), 64u);
        unsigned mode = 0;
        ASSERT_EQ(platform::GetFileMode(token, mode), 0);
        // The mask drops the file type bits and keeps the permissions: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(mode & 0777, 0600u);
    }
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_EQ(ReadText(mods / "db.json"), R"({"mods":{"korvat":{"active":true}}})");
    EXPECT_EQ(ReadText(mods / "multiplayer" / ".korvat-managed.json"), "{}");
    EXPECT_FALSE(fs::exists(mods / "multiplayer" / "left.zip"));
    EXPECT_FALSE(fs::exists(mods / "multiplayer" / "Left.zip"));
}

}  // namespace
}  // namespace game_test
