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
#include "platform/sockets.h"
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
    // Only the first line that holds it: the lines of the stop itself hold "" too.
    if (trigger && std::strstr(text, trigger) && g_log_trigger.compare_exchange_strong(trigger, nullptr)) {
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
int RunUntilStopped(const std::filesystem::path& folder, const std::vector<std::string>& extra = {}) {
    const int port = korvat_test::FreePortPair();
    EXPECT_NE(port, 0);
    auto args = runtime_test::ServingArguments(folder, port);
    args.insert(args.end(), extra.begin(), extra.end());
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

// A game server that takes the connection and never says a word: the start-up join stays in its
// TLS handshake, with its thread running, until the stop ends it.
class SilentServer {
public:
    SilentServer() {
        socket_ = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        platform::SocketAddress bound;
        if (platform::Bind(socket_, platform::LoopbackV4(0)) && platform::Listen(socket_, 8) &&
            platform::LocalAddress(socket_, bound))
            port_ = bound.port();
    }
    ~SilentServer() { platform::CloseSocket(socket_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

private:
    platform::SocketHandle socket_ = platform::kInvalidSocket;
    std::uint16_t port_ = 0;
};

// The end of a run with a join runs the session's terminate, which logs and sets the state: from
// inside a sink that once waited for the lock the sink was called under, for ever.
TEST_F(SinkStop, a_stop_from_either_sink_while_the_start_up_join_runs_ends_the_run_with_130) {
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    const struct {
        const char* log_trigger;
        int state_trigger;
    } cases[] = {{"connecting to 127.0.0.1", 0}, {"join started", 0}, {nullptr, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_trigger ? c.log_trigger : std::to_string(c.state_trigger));
        korvat_test::TempFolder folder;
        LauncherDirectory(folder.path() / "x");
        core_prepare();
        g_states = 0;
        g_stops = 0;
        g_log_trigger = c.log_trigger;
        g_state_trigger = c.state_trigger;
        core_set_sinks(StoppingStateSink, StoppingLogSink);
        EXPECT_EQ(RunUntilStopped(folder.path(), {"--server", server.Address()}), 130);
        EXPECT_GE(g_stops.load(), 1) << "nothing held the trigger";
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
