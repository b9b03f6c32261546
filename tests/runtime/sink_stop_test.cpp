// core_stop from inside either sink ends the run at every phase, where it once hung on the lock
// the sink is called under; and the calls a sink must not make end the process loudly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvat/core_api.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/timings.h"
#include "serving_run.h"
#include "testkit/child_process.h"
#include "support/machine_fixture.h"
#include "support/temp_folder.h"

namespace {

// What the sinks look for: the log sink stops the run at the first line holding the text, the
// state sink at the state message of that number (from 1). Plain globals, as a C sink sees them.
std::atomic<const char*> g_log_trigger{nullptr};
std::atomic<int> g_state_trigger{0};
std::atomic<int> g_states{0};
std::atomic<int> g_stops{0};

void StoppingLogSink(const char* text) {
    const char* trigger = g_log_trigger.load();
    if (trigger && std::strstr(text, trigger)) {
        ++g_stops;
        core_stop();
    }
}

void StoppingStateSink(const char*) {
    if (++g_states == g_state_trigger.load()) {
        ++g_stops;
        core_stop();
    }
}

// One whole run without a server that serves until it is stopped. A run that never returns
// fails the test and ends the process: its thread cannot be joined.
int RunUntilStopped(const std::filesystem::path& folder) {
    const int port = korvat_test::FreePortPair();
    EXPECT_NE(port, 0);
    auto args = runtime_test::ServingArguments(folder, port);
    std::atomic<int> result{-1};
    std::thread run = runtime_test::StartRun(args, result);
    for (int i = 0; i < 6000 && result.load() == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (result.load() == -1) {
        ADD_FAILURE() << "the run did not end after a stop from inside a sink";
        std::abort();
    }
    run.join();
    return result.load();
}

class SinkStop : public ::testing::Test {
protected:
    void SetUp() override {
        Core::MutableTimings().poll_slice_ms = 10;
        g_log_trigger = nullptr;
        g_state_trigger = 0;
        g_states = 0;
        g_stops = 0;
    }
    void TearDown() override {
        core_set_sinks(nullptr, nullptr);
        Core::ResetTimings();
    }
};

TEST_F(SinkStop, a_stop_from_the_log_sink_ends_the_run_with_130_at_every_phase) {
    // The start-up's first line (every text holds ""), the ports, the user folder, the token.
    const char* triggers[] = {"", "loopback channels bound on", "found BeamNG.drive", "wrote loopback token"};
    for (const char* trigger : triggers) {
        SCOPED_TRACE(trigger);
        korvat_test::TempFolder folder;
        LauncherDirectory(folder.path() / "x");
        core_prepare();
        g_stops = 0;
        g_log_trigger = trigger;
        core_set_sinks(nullptr, StoppingLogSink);
        EXPECT_EQ(RunUntilStopped(folder.path()), 130);
        EXPECT_EQ(g_stops.load(), 1) << "no line held the trigger";
    }
}

TEST_F(SinkStop, a_stop_from_the_state_sink_ends_the_run_with_130_at_every_phase) {
    for (int trigger : {1, 2}) {
        SCOPED_TRACE(trigger);
        korvat_test::TempFolder folder;
        LauncherDirectory(folder.path() / "x");
        core_prepare();
        g_states = 0;
        g_stops = 0;
        g_state_trigger = trigger;
        core_set_sinks(StoppingStateSink, nullptr);
        EXPECT_EQ(RunUntilStopped(folder.path()), 130);
        EXPECT_EQ(g_stops.load(), 1);
    }
}

void PreparingSink(const char*) { core_prepare(); }
void RunningSink(const char*) {
    char name[] = "korvat-launcher";
    char* argv[] = {name, nullptr};
    core_run(1, argv);
}

TEST(SinkRules, a_sink_that_prepares_or_runs_the_core_ends_the_process_with_a_line_saying_so) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        core_sink sink;
        const char* call;
    } cases[] = {{PreparingSink, "core_prepare"}, {RunningSink, "core_run"}};
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                core_set_sinks(nullptr, c.sink);
                Core::EmitLog("a line");
            },
            std::string(c.call) + " called from inside a sink");
    }
    core_set_sinks(nullptr, nullptr);
}

}  // namespace
