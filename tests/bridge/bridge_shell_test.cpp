// The host double drives a whole session through the bridge script (under node) and the real
// shell (korvat-testkit-shell, which runs the core in its own process) against the game server
// double, the directory double and the test game: start with a guest ticket, the status up to
// the game's attach, stop, the exit 130 before the stop's reply, running false, quit.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_folder.h"
#include "testkit/child_process.h"
#include "testkit/game_client.h"
#include "testkit/host_double.h"
#include "testkit/session_rig.h"

namespace {

namespace fs = std::filesystem;
using testkit::HostDouble;
using testkit::HostJson;

constexpr int kLimitMs = 30000;
// A game told to run until its quit file appears still ends on its own after this, so that none
// is left behind; long enough that a slow machine never meets it within a test.
constexpr int kGameLimitMs = 600000;
const std::string kNode = KORVAT_NODE;
const std::string kRunner = std::string(KORVAT_SOURCE_DIR) + "/tests/bridge/bridge-over-shell.mjs";
const std::string kSession = "5b0c2e7a-91d4-4f63-8e2a-7c1d9b3f0a64";

long IndexOf(const std::vector<HostJson>& events, const HostJson& pattern) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (HostDouble::Matches(events[i], pattern)) return static_cast<long>(i);
    return -1;
}


TEST(BridgeOverShell, the_host_runs_a_session_from_start_to_quit) {
    if (kNode.empty()) GTEST_SKIP() << "node is not installed";
    korvat_test::TempFolder temp;
    fs::create_directories(temp.path() / "rig");
    korvat_test::SessionRig rig(temp.path() / "rig");
    fs::create_directories(temp.path() / "run");
    ::setenv("XDG_RUNTIME_DIR", (temp.path() / "run").c_str(), 1);
    rig.SetGameRole({{"until_file", (temp.path() / "quit").string()}, {"run_ms", kGameLimitMs}, {"exit_code", 0}});
    std::vector<std::string> arguments = {kRunner, korvat_test::BuiltProgram("testkit/korvat-testkit-shell").string()};
    const auto seams = rig.PrepareShellSession(temp.path() / "local");
    arguments.insert(arguments.end(), seams.begin(), seams.end());
    HostDouble host;
    arguments.insert(arguments.end(), {"--", host.Link()});
    korvat_test::ChildProcess bridge;
    ASSERT_TRUE(bridge.Start(kNode, arguments));
    ASSERT_TRUE(host.WaitForEvent({{"kind", "ready"}}, kLimitMs)) << bridge.Stderr();

    host.Send(rig.HostStart("start-1", kSession), 2);
    const auto started = host.WaitForEvent({{"kind", "reply"}, {"id", "start-1"}}, kLimitMs);
    ASSERT_TRUE(started) << bridge.Stderr();
    ASSERT_EQ((*started)["result"], "in-process") << started->dump();
    // The game's command channel opens once the run holds the server for it.
    ASSERT_TRUE(host.WaitForStatusDetail("Waiting for the game to finish loading", kLimitMs)) << bridge.Stderr();
    testkit::LoopbackClient command;
    ASSERT_TRUE(rig.ConnectCommand(command)) << bridge.Stderr();
    testkit::ClientFrame names;
    ASSERT_TRUE(command.ReadUntil(names, 7, 13, kLimitMs)) << command.Transcript();

    host.Send({{"id", "stop-2"}, {"action", "stop"}});
    ASSERT_TRUE(host.WaitForEvent({{"kind", "reply"}, {"id", "stop-2"}}, kLimitMs)) << bridge.Stderr();
    host.Send({{"id", "running-3"}, {"action", "running"}});
    const auto running = host.WaitForEvent({{"kind", "reply"}, {"id", "running-3"}}, kLimitMs);
    ASSERT_TRUE(running);
    EXPECT_EQ((*running)["result"], false);
    rig.EndGames();
    host.Send({{"id", "quit-4"}, {"action", "quit"}});
    EXPECT_EQ(bridge.Wait(kLimitMs), 0) << bridge.Stderr();

    const auto events = host.Events();
    int starts = 0;
    for (const auto& e : events) starts += HostDouble::Matches(e, {{"kind", "reply"}, {"id", "start-1"}});
    EXPECT_EQ(starts, 1) << "a repeated command id runs once";
    EXPECT_NE(IndexOf(events, {{"kind", "status"}, {"sessionId", kSession}}), -1);
    const long exit = IndexOf(events, {{"kind", "exit"}, {"sessionId", kSession}, {"code", 130}});
    ASSERT_NE(exit, -1);
    EXPECT_LT(exit, IndexOf(events, {{"kind", "reply"}, {"id", "stop-2"}})) << "the exit goes before the stop's reply";
    EXPECT_EQ(host.Violations(), std::vector<std::string>{});
    const std::string sent = HostJson(events).dump();
    EXPECT_EQ(sent.find("tkt-"), std::string::npos) << "the guest ticket stays in the process";
}

}  // namespace
