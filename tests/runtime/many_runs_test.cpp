// The shell runs the core again and again in its own process: a run leaves nothing behind, so
// fifty of them hold as many files and threads as one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "korvat/core_api.h"
#include "base/launcher.h"
#include "base/timings.h"
#include "platform/census.h"
#include "serving_run.h"
#include "sink_capture.h"
#include "testkit/child_process.h"
#include "support/machine_fixture.h"
#include "support/temp_folder.h"
#include "testkit/game_client.h"

namespace {

bool Logged(const std::string& text) {
    for (const auto& line : runtime_test::Logs())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// One whole run: it serves, the game double connects to its command channel and to the relay
// with the run's token and is served on both, then the shell stops the run. Every run takes the
// same ports, which the run before must have let go.
void OneRun(int index, int port) {
    SCOPED_TRACE("run " + std::to_string(index));
    korvat_test::TempFolder folder;
    LauncherDirectory(folder.path() / "x");
    runtime_test::StartCapture();
    core_prepare();
    auto args = runtime_test::ServingArguments(folder.path(), port);
    std::atomic<int> result{-1};
    std::thread run = runtime_test::StartRun(args, result);
    for (int i = 0; i < 1000 && runtime_test::States().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runtime_test::States().size(), 2u) << "the run did not start serving";
    {
        testkit::LoopbackClient client;
        EXPECT_TRUE(client.Connect(static_cast<std::uint16_t>(port)));
        EXPECT_TRUE(client.SendToken(testkit::client_wire::ReadTokenFile(folder.path() / "user" / "current")));
        // The token was taken: the channel resets the state to idle for the game.
        for (int i = 0; i < 1000 && runtime_test::States().size() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(runtime_test::States().size(), 3u) << "the game was not served";
        testkit::LoopbackClient traffic;
        EXPECT_TRUE(traffic.Connect(static_cast<std::uint16_t>(port + 1)));
        EXPECT_TRUE(traffic.SendToken(testkit::client_wire::ReadTokenFile(folder.path() / "user" / "current")));
        for (int i = 0; i < 1000 && !Logged("(Relay) loopback auth OK"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(Logged("(Relay) loopback auth OK")) << "the relay did not take the game's connection";
        core_stop();
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_TRUE(traffic.WaitClosed());
    }
    run.join();
    EXPECT_EQ(result.load(), 130);
}

TEST(ManyRuns, fifty_runs_in_one_process_leave_its_files_and_threads_as_the_first_run_left_them) {
    Core::MutableTimings().poll_slice_ms = 10;
    const int port = korvat_test::FreePortPair();
    ASSERT_NE(port, 0);
    OneRun(0, port);
    const int files = platform::OpenFileCount();
    const int threads = platform::ThreadCount();
    ASSERT_GT(files, 0);
    ASSERT_GT(threads, 0);
    for (int i = 1; i < 50 && !HasFailure(); ++i) OneRun(i, port);
    EXPECT_EQ(platform::OpenFileCount(), files);
    EXPECT_EQ(platform::ThreadCount(), threads);
    core_set_sinks(nullptr, nullptr);
    Core::ResetTimings();
}

}  // namespace
