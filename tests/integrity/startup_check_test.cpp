// "--verify-game" at start-up: the launcher program, run in a process of its own, logs the
// check's summary and examples and goes on with the run.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "integrity/game_tree.h"
#include "support/command_output.h"
#include "testkit/child_process.h"

namespace {

// Runs the launcher until it publishes the state after the check, then stops it.
std::string RunLauncher(const integrity_test::GameTree& tree, const std::string& level) {
    using korvat_test::ShellQuote;
    const auto data = tree.root() / "data";
    std::filesystem::create_directories(data);
    const std::string out = ShellQuote((tree.root() / "out.txt").string());
    const std::string err = ShellQuote((tree.root() / "err.txt").string());
    const std::string launcher = ShellQuote(std::string(KORVAT_BINARY_DIR) + "/cli/korvat-launcher");
    const std::string command =
        "timeout 60 " + launcher + " --data-dir " + ShellQuote(data.string()) + " --cache-dir " +
        ShellQuote(tree.cache().string()) + " --game-dir " + ShellQuote(tree.game().string()) + " --user-path " +
        ShellQuote(tree.user().string()) + " --verify-game " +
        ShellQuote(level) + " --no-launch --port " + std::to_string(korvat_test::FreePortPair()) + " >" + out + " 2>" + err +
        " & pid=$!; for i in $(seq 300); do grep -q 'Waiting for BeamNG.drive to be started' " + out +
        " && break; sleep 0.1; done; kill -INT $pid; wait $pid; cat " + err;
    return korvat_test::CommandOutput(command);
}

// Adds files of `gib` GiB each that take no room (sparse) to the tree and to the game's list,
// so that a full check has far more to read than any stop should wait for.
void AddHugeFiles(const integrity_test::GameTree& tree, int count, int gib) {
    const auto list_path = tree.game() / "integrity.json";
    std::ifstream in(list_path);
    auto list = nlohmann::json::parse(in);
    in.close();
    for (int i = 0; i < count; ++i) {
        const std::string name = "content/huge" + std::to_string(i) + ".zip";
        const auto path = tree.game() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path).close();
        const auto size = static_cast<std::uintmax_t>(gib) << 30;
        std::filesystem::resize_file(path, size);
        list["integritydata"].push_back({"/" + name, size, "0123456789abcdef"});
    }
    std::ofstream(list_path, std::ios::trunc) << list.dump();
}

}  // namespace

TEST(StartupCheck, a_stop_during_the_check_ends_the_run_with_130_without_waiting_for_the_check) {
    integrity_test::GameTree tree;
    // Sixteen files of 256 GiB: the whole check reads 4 TiB, which takes many minutes.
    AddHugeFiles(tree, 16, 256);
    using korvat_test::ShellQuote;
    const auto data = tree.root() / "data";
    std::filesystem::create_directories(data);
    const std::string launcher = ShellQuote(std::string(KORVAT_BINARY_DIR) + "/cli/korvat-launcher");
    // The stop comes once the check reads the huge files (one of them is open in the launcher);
    // `timeout` forwards it, and kills a run that still goes on long after it.
    const std::string command =
        "timeout -s KILL 30 " + launcher + " --data-dir " + ShellQuote(data.string()) + " --cache-dir " +
        ShellQuote(tree.cache().string()) + " --game-dir " + ShellQuote(tree.game().string()) + " --user-path " +
        ShellQuote(tree.user().string()) + " --verify-game full --no-launch --port " + std::to_string(korvat_test::FreePortPair()) +
        " >/dev/null 2>&1 & pid=$!; for i in $(seq 600); do lp=$(pgrep -P $pid); [ -n \"$lp\" ] && "
        "ls -l /proc/$lp/fd 2>/dev/null | grep -q huge && echo reading && break; sleep 0.1; done; "
        "kill -INT $pid; wait $pid; echo \"code $?\"";
    const std::string out = korvat_test::CommandOutput(command);
    ASSERT_NE(out.find("reading"), std::string::npos) << out;
    EXPECT_NE(out.find("code 130"), std::string::npos) << out;
}

TEST(StartupCheck, verify_game_full_logs_the_result_and_its_examples_and_the_run_goes_on) {
    integrity_test::GameTree tree;
    tree.Write("lua/ge/main.lua", "print('MAIN')\n");
    const std::string log = RunLauncher(tree, "FULL");
    EXPECT_NE(log.find("game files DIFFER: 10 files checked in"), std::string::npos) << log;
    EXPECT_NE(log.find("(full), 10 hashed, 1 wrong contents -- e.g. /lua/ge/main.lua (hash)"), std::string::npos) << log;
    EXPECT_NE(log.find("(Integrity) hash: /lua/ge/main.lua"), std::string::npos) << log;
    std::ifstream out(tree.root() / "out.txt");
    const std::string states((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(states.find("Waiting for BeamNG.drive to be started"), std::string::npos) << states;
}

TEST(StartupCheck, an_unknown_level_is_quoted_in_a_warning_and_no_check_runs) {
    integrity_test::GameTree tree;
    const std::string log = RunLauncher(tree, "thorough");
    EXPECT_NE(log.find("Unknown --verify-game level \"thorough\"; expected off, size, scripts, full or strict. Skipping the check."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("game files"), std::string::npos) << log;
}
