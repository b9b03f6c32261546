// The end of a run: recorded once, closers in order, the run's code, and core_run's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "korvat/core_api.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/ports.h"
#include "base/timings.h"
#include "serving_run.h"
#include "sink_capture.h"
#include "testkit/child_process.h"
#include "support/machine_fixture.h"
#include "support/temp_folder.h"

namespace {

// Records ends in the test's own process, where the end, the closers, the waits, the sinks and the
// timings outlive a single test. The fixture therefore prepares a new run before each test and
// takes the test's callbacks out afterwards. An end comes through Core::End, Core::Finish or
// core_stop, some of them from other threads, and is read back through Core::HasEnded and
// Core::ExitCode. The tests that call core_run also check its return value and, in part, what it
// leaves behind: files, ports and the instance lock.
class EndOfRun : public ::testing::Test {
protected:
    void SetUp() override {
        LauncherDirectory(folder_.path() / "x");
        runtime_test::StartCapture();
        // Wipes an end that an earlier test recorded. Otherwise the first-end-wins rule would keep
        // the old code for this test too.
        core_prepare();
    }
    // The closers and waits hold references to locals of the test body, which are gone by now. An
    // empty function replaces each one, so that a later end cannot call into them.
    void TearDown() override {
        for (auto c : {Core::Closer::TerminateSession, Core::Closer::CloseCommandChannel, Core::Closer::CloseRelay})
            Core::SetCloser(c, {});
        for (auto w : {Core::RunEndWait::PreviousSession, Core::RunEndWait::RelayAcceptThread,
                       Core::RunEndWait::LaunchThread})
            Core::SetRunEndWait(w, {});
        core_set_sinks(nullptr, nullptr);
    }
    korvat_test::TempFolder folder_;
};

TEST_F(EndOfRun, a_stop_between_prepare_and_run_returns_130_without_a_start_up_line_after_the_waits) {
    std::atomic<int> waits{0};
    Core::SetRunEndWait(Core::RunEndWait::PreviousSession, [&] { ++waits; });
    Core::SetRunEndWait(Core::RunEndWait::LaunchThread, [&] { ++waits; });
    // The end is recorded before core_run is entered, so core_run has to notice it ahead of its
    // first log line and before it writes any settings.
    core_stop();
    std::vector<std::string> args{"korvat-launcher", "--data-dir", folder_.path().string(), "--no-launch"};
    auto argv = runtime_test::Argv(args);
    EXPECT_EQ(core_run(static_cast<int>(args.size()), argv.data()), 130);
    EXPECT_TRUE(runtime_test::Logs().empty());
    EXPECT_TRUE(runtime_test::States().empty());
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "Launcher.cfg"));
    // Two of the three waits are set and each adds one, so a skipped or repeated wait would change
    // the sum.
    EXPECT_EQ(waits.load(), 2);
}

// core_stop alone gives 130, so reading 0 afterwards proves that neither stop replaced the first
// code.
TEST_F(EndOfRun, the_first_end_wins_and_later_ends_record_nothing) {
    Core::End(0, "the game closed");
    core_stop();
    core_stop();
    EXPECT_TRUE(Core::HasEnded());
    EXPECT_EQ(Core::ExitCode(), 0);
}

TEST_F(EndOfRun, a_stop_before_prepare_is_wiped_by_prepare) {
    core_stop();
    core_prepare();
    EXPECT_FALSE(Core::HasEnded());
    // 0 is also the code of a run that ended well, so the check of HasEnded is what tells "no end
    // yet" from "ended with 0".
    EXPECT_EQ(Core::ExitCode(), 0);
}

TEST_F(EndOfRun, closers_run_in_order_and_a_failing_one_does_not_stop_the_next) {
    std::vector<std::string> order;
    // The closers are set as relay, session, command but expected as session, command, relay: the
    // order belongs to the end, not to the calls of SetCloser.
    Core::SetCloser(Core::Closer::CloseRelay, [&] { order.push_back("relay"); });
    Core::SetCloser(Core::Closer::TerminateSession, [&] {
        order.push_back("session");
        throw std::runtime_error("boom");
    });
    Core::SetCloser(Core::Closer::CloseCommandChannel, [&] {
        order.push_back("command");
        throw 42;  // not even a standard exception
    });
    // The next check reads the vector without a lock and before WaitEndClosed, so it relies on End
    // running the closers on this thread before it returns.
    Core::End(2, "lost");
    EXPECT_EQ(order, (std::vector<std::string>{"session", "command", "relay"}));
    Core::WaitEndClosed();  // returns: the closers-done signal was still given
    EXPECT_EQ(Core::ExitCode(), 2);
}

TEST_F(EndOfRun, two_threads_finishing_at_once_are_both_unwound_and_the_first_code_is_recorded) {
    // The first Finish runs the closers; hold it there so that the second comes while it ends.
    std::atomic<bool> release{false};
    std::atomic<bool> in_closer{false};
    Core::SetCloser(Core::Closer::TerminateSession, [&] {
        in_closer = true;
        while (!release) std::this_thread::yield();
    });
    std::atomic<int> unwound{0};
    std::atomic<int> first_code{0};
    // The catch has to be inside the thread's own function: an exception that leaves it would call
    // std::terminate and take the whole test program down.
    auto finisher = [&](int code) {
        try {
            Core::Finish(code, "finish " + std::to_string(code));
        } catch (const SessionFinishedException& e) {
            EXPECT_EQ(e.code(), code);  // each caller throws its own code
            ++unwound;
        }
    };
    std::thread first([&] {
        first_code = 4;
        finisher(4);
    });
    while (!in_closer) std::this_thread::yield();
    std::thread second([&] { finisher(6); });
    second.join();  // the second only throws: it neither waits for the closers nor records
    // Released only after the second thread is joined. If the second Finish waited for the
    // closers, that join would never return.
    release = true;
    first.join();
    EXPECT_EQ(unwound.load(), 2);
    EXPECT_EQ(Core::ExitCode(), 4);
}

TEST_F(EndOfRun, many_threads_finishing_together_record_exactly_one_of_their_codes) {
    std::atomic<int> closer_runs{0};
    Core::SetCloser(Core::Closer::CloseRelay, [&] { ++closer_runs; });
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::atomic<int> unwound{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is copied because the loop changes it while the threads run. The other locals
        // are taken by reference and live until the joins below.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                Core::Finish(10 + i, "racing");
            } catch (const SessionFinishedException&) {
                ++unwound;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(unwound.load(), kThreads);
    EXPECT_EQ(closer_runs.load(), 1);
    // Which thread wins is open, so only the range is checked: with 8 threads the codes are 10 to
    // 17.
    EXPECT_GE(Core::ExitCode(), 10);
    EXPECT_LT(Core::ExitCode(), 10 + kThreads);
}

TEST_F(EndOfRun, a_stop_from_another_thread_ends_a_serving_run_with_130_and_frees_its_ports) {
    Core::MutableTimings().poll_slice_ms = 10;
    const int port = korvat_test::FreePortPair();
    ASSERT_NE(port, 0);
    auto args = runtime_test::ServingArguments(folder_.path(), port);
    // -1 is not the expected code, so a run that never stored its result cannot pass.
    std::atomic<int> result{-1};
    std::thread run = runtime_test::StartRun(args, result);
    // The second state message comes just before the run settles into serving.
    for (int i = 0; i < 1000 && runtime_test::States().size() < 2 && !Core::HasEnded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives up after 1000 steps of 10 ms, about 10 seconds, or once the run has
    // ended by itself. This check tells those cases from a run that is serving.
    ASSERT_EQ(runtime_test::States().size(), 2u) << "the run did not start serving";
    core_stop();
    run.join();
    EXPECT_EQ(result.load(), 130);
    // The end closed the reserved sockets and core_run released the lock: a new run may have both.
    auto reservation = Ports::Reserve({static_cast<std::uint16_t>(port)}, 1, 0);
    EXPECT_TRUE(reservation.ok);
    reservation.command_socket.Reset();
    reservation.relay_socket.Reset();
    EXPECT_TRUE(Ports::InstanceLock::Acquire(port, 0));
    // The check took the lock for this process, so it has to give it back, as it did with the two
    // sockets.
    Ports::InstanceLock::Release();
    Core::ResetTimings();
}

TEST_F(EndOfRun, without_sinks_the_run_behaves_the_same_and_still_writes_launcher_log) {
    core_set_sinks(nullptr, nullptr);
    Core::MutableTimings().poll_slice_ms = 10;
    const int port = korvat_test::FreePortPair();
    ASSERT_NE(port, 0);
    auto args = runtime_test::ServingArguments(folder_.path(), port);
    std::atomic<int> result{-1};
    std::thread run = runtime_test::StartRun(args, result);
    const auto log = folder_.path() / "logs" / "launcher.log";
    // Reads the file afresh at each call. While it does not exist yet the content is empty and the
    // answer is false, so polling may begin before the run has created it.
    auto logged = [&] {
        std::ifstream in(log);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return content.find("loopback channels bound on") != std::string::npos;
    };
    for (int i = 0; i < 1000 && !logged() && !Core::HasEnded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logged());
    core_stop();
    run.join();
    EXPECT_EQ(result.load(), 130);
    Core::ResetTimings();
}

// An int carries no message, while the runtime_error below has a text that the test looks for in
// the log.
void ThrowingIntSink(const char*) { throw 7; }
void ThrowingStdSink(const char*) { throw std::runtime_error("sink broke"); }

TEST_F(EndOfRun, an_exception_that_escapes_the_start_up_ends_the_run_with_1) {
    struct {
        core_sink sink;
        bool logged;  // a standard exception is logged, any other only ends the run
    } cases[] = {{ThrowingIntSink, false}, {ThrowingStdSink, true}};
    for (const auto& c : cases) {
        // Without a new prepare the second case would find the end of the first, and its 1 would
        // pass without a run.
        core_prepare();
        runtime_test::StartCapture();
        // Set after StartCapture so that the throwing sink is in place for the run, while log
        // lines still go to the capture.
        core_set_sinks(c.sink, runtime_test::CaptureLog);
        const int port = korvat_test::FreePortPair();
        ASSERT_NE(port, 0);
        std::vector<std::string> args{"korvat-launcher", "--data-dir", folder_.path().string(), "--no-launch",
                                      "--port", std::to_string(port)};
        const auto game = korvat_test::TestGameArguments(folder_.path());
        args.insert(args.end(), game.begin(), game.end());
        auto argv = runtime_test::Argv(args);
        EXPECT_EQ(core_run(static_cast<int>(args.size()), argv.data()), 1);
        EXPECT_EQ(Core::ExitCode(), 1);
        const auto errors = runtime_test::MessagesTagged("Error");
        // True on the left only if an error was logged and the last one has this text. The test
        // for empty comes first because back() needs an element.
        EXPECT_EQ(!errors.empty() && errors.back() == "The launcher stopped on an error: sink broke", c.logged);
        // The end released the ports and core_run the lock.
        EXPECT_TRUE(Ports::InstanceLock::Acquire(port, 0));
        Ports::InstanceLock::Release();
    }
}

}  // namespace
