// Whole runs of the shipped korvat-launcher that start the test game: the start-up finds the
// game folder, starts the game thread after the loading state and the run ends with the game.
// Nothing is shortened, so the game ends with a code of its own: a code-0 quit would be
// followed by the real wait for a copy that takes over.
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/child_process.h"
#include "support/temp_folder.h"
#include "platform/known_folders.h"

namespace {

namespace fs = std::filesystem;
using korvat_test::ChildProcess;
using nlohmann::json;

constexpr int kLimitMs = 30000;

class LauncherGameRun : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = korvat_test::FreePortPair();
        ASSERT_NE(port_, 0);
        root_ = temp_.path();
        game_ = root_ / "BeamNG.drive";
        fs::create_directories(game_ / "Bin64");
        fs::create_directories(root_ / "user");
        std::ofstream(game_ / "integrity.json") << "{\"version\":\"0.32.1\"}";
        fs::copy_file(korvat_test::BuiltProgram("testkit/korvat-test-game"), game_ / "Bin64" / "BeamNG.drive.x64.exe");
        record_ = root_ / "starts.jsonl";
        std::ofstream(root_ / "scenario.json")
            << json{{"record", record_.string()}, {"roles", {{"BeamNG.drive.x64.exe", {{"run_ms", 300}, {"exit_code", 1}}}}}}
                   .dump();
        // The launcher and the game it starts inherit these; no registry of this machine counts.
        platform::SetEnvironment("KORVAT_TEST_GAME_SCENARIO", (root_ / "scenario.json").string());
        platform::SetEnvironment("KORVAT_REGISTRY_FILE", (root_ / "registry.json").string());
    }
    void TearDown() override {
        platform::SetEnvironment("KORVAT_TEST_GAME_SCENARIO", std::nullopt);
        platform::SetEnvironment("KORVAT_REGISTRY_FILE", std::nullopt);
    }
    bool Start(ChildProcess& child, std::vector<std::string> extra) {
        std::vector<std::string> args{"--data-dir", (root_ / "data").string(), "--port", std::to_string(port_),
                                      "--game-dir", game_.string(), "--user-path", (root_ / "user").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return child.Start(korvat_test::BuiltProgram("cli/korvat-launcher"), args);
    }
    std::vector<json> Starts() const {
        std::vector<json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(json::parse(line));
        }
        return out;
    }

    int port_ = 0;
    korvat_test::TempFolder temp_;
    fs::path root_, game_, record_;
};

TEST_F(LauncherGameRun, a_run_starts_the_game_with_the_pass_through_arguments_and_ends_with_0_when_it_closes) {
    ChildProcess child;
    ASSERT_TRUE(Start(child, {"--", "-gfx", "dx11", "two words"}));
    EXPECT_EQ(child.Wait(kLimitMs), 0) << child.Stderr();
    const std::string out = child.Stdout(), err = child.Stderr();
    EXPECT_NE(out.find("Starting BeamNG.drive"), std::string::npos) << out;
    EXPECT_LT(out.find("Starting BeamNG.drive"), out.find("Waiting for the game to finish loading")) << out;
    EXPECT_NE(err.find("BeamNG.drive launched"), std::string::npos) << err;
    EXPECT_NE(err.find("s and exited with 0x00000001"), std::string::npos) << err;
    EXPECT_NE(err.find("game closed - launcher closing soon"), std::string::npos) << err;
    const auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["args"], json({"-gfx", "dx11", "two words"}));
}

TEST_F(LauncherGameRun, with_no_launch_no_game_starts_and_a_stop_ends_the_run_with_130) {
    ChildProcess child;
    ASSERT_TRUE(Start(child, {"--no-launch"}));
    ASSERT_TRUE(child.WaitForStdout("Waiting for the game to finish loading", kLimitMs)) << child.Stderr();
    EXPECT_NE(child.Stdout().find("Waiting for BeamNG.drive to be started"), std::string::npos);
    child.Signal(platform::ProcessSignal::Interrupt);
    EXPECT_EQ(child.Wait(kLimitMs), 130);
    EXPECT_TRUE(Starts().empty());
    EXPECT_EQ(child.Stderr().find("BeamNG.drive launched"), std::string::npos);
}

}  // namespace
