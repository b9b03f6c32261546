// The loopback ports and the instance lock, in this test process with shortened waits.
#include <gtest/gtest.h>

#include "korvat/core_api.h"
#include "platform/named_lock.h"
#include "platform/process.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/options.h"
#include "base/ports.h"
#include "base/timings.h"
#include "sink_capture.h"
#include "testkit/child_process.h"
#include "support/temp_folder.h"

namespace {

// Runs the port code against process-wide state: the options, the timings, the reserved sockets
// and the instance lock. SetUp puts the options and waits into a known state and picks a free
// port, and TearDown lets go of whatever a test still holds, so that the next test can bind and
// lock again.
class PortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        core_prepare();
        LauncherDirectory(folder_.path() / "x");
        runtime_test::StartCapture();
        Core::ResetOptions();
        Core::MutableTimings().port_reserve_delay_ms = 1;
        // With 50 ms a lock held by someone else is given up quickly. The test of a stop during
        // the wait raises this value again.
        Core::MutableTimings().instance_lock_wait_ms = 50;
        Core::MutableTimings().poll_slice_ms = 10;
        // The port above it is free as well, which the relay needs.
        port_ = korvat_test::FreePortPair();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        Ports::ReleaseReserved();
        Ports::InstanceLock::Release();
        Core::ResetTimings();
        core_set_sinks(nullptr, nullptr);
    }
    // Turns the way Setup ends into a number: the code of the exception that ends the run, or -1
    // when Setup returns normally. A Setup cut short by a stop also returns normally, so -1 alone
    // does not mean that the ports are reserved.
    static int SetupCode() {
        try {
            Ports::Setup();
            return -1;
        } catch (const SessionFinishedException& e) {
            return e.code();
        }
    }
    korvat_test::TempFolder folder_;
    int port_ = 0;
};

TEST_F(PortsTest, a_port_outside_1_to_65534_ends_the_run_with_64) {
    // 65535 is refused although it is a valid port, because the relay would then need 65536.
    for (int port : {0, 65535, -1, 70000}) {
        // A fresh run and a fresh capture for every port, so that the comparisons below see one
        // error and one state.
        core_prepare();
        runtime_test::StartCapture();
        Core::CurrentOptions().port = port;
        EXPECT_EQ(SetupCode(), 64) << port;
        const std::string text = "Port " + std::to_string(port) +
                                 " cannot be used: the command channel needs a port from 1 to 65534 and the relay the "
                                 "one above it";
        EXPECT_EQ(runtime_test::MessagesTagged("Error"), std::vector<std::string>{text});
        // The text goes into the JSON as it stands, since it holds no character that needs
        // escaping.
        EXPECT_EQ(runtime_test::States(),
                  std::vector<std::string>{R"({"state":"connect_failed","detail":")" + text + "\"}"});
    }
}

TEST_F(PortsTest, setup_reserves_both_ports_into_the_slots) {
    Core::CurrentOptions().port = port_;
    EXPECT_EQ(SetupCode(), -1);
    EXPECT_EQ(Net::LocalPort(Ports::ReservedCommandSocket()), port_);
    EXPECT_EQ(Net::LocalPort(Ports::ReservedRelaySocket()), port_ + 1);
    EXPECT_EQ(runtime_test::MessagesTagged("Debug").back(), "loopback channels bound on 127.0.0.1:" +
                                                                 std::to_string(port_) + " and " +
                                                                 std::to_string(port_ + 1));
    // The end closes them, once.
    Core::End(0, "done");
    EXPECT_EQ(Ports::ReservedCommandSocket(), Net::kInvalidSocket);
    EXPECT_EQ(Ports::ReservedRelaySocket(), Net::kInvalidSocket);
    // One attempt without a delay succeeds only if the end has really closed both sockets, not
    // just emptied the slots.
    auto again = Ports::Reserve({static_cast<std::uint16_t>(port_)}, 1, 0);
    EXPECT_TRUE(again.ok);
    again.command_socket.Reset();
    again.relay_socket.Reset();
}

// The command port can be bound and the relay port cannot, so every attempt gets half way and has
// to give the first socket back.
TEST_F(PortsTest, a_listener_on_the_relay_port_fails_each_attempt_and_lets_the_command_port_go) {
    auto foreign = Ports::BindLoopback(static_cast<std::uint16_t>(port_ + 1));
    ASSERT_TRUE(foreign.socket.valid());
    // Three attempts, 1 ms apart.
    auto r = Ports::Reserve({static_cast<std::uint16_t>(port_)}, 3, 1);
    EXPECT_FALSE(r.ok);
    // The failure names the port that was taken, not the command port that was asked for.
    EXPECT_EQ(r.failed_port, port_ + 1);
    EXPECT_EQ(r.kind, Ports::FailureKind::AddressInUse);
    EXPECT_EQ(r.error, 10048);
    EXPECT_EQ(r.step, "bind");
    // Binding the command port again proves that no failed attempt kept it.
    auto command = Ports::BindLoopback(static_cast<std::uint16_t>(port_));
    EXPECT_TRUE(command.socket.valid());
    command.socket.Reset();
    // The foreign listener belongs to this very process, so the owner found is the test program
    // with its own process id.
    EXPECT_EQ(Ports::DescribeOwner(static_cast<std::uint16_t>(port_ + 1)),
              "tests_runtime (pid " + std::to_string(platform::CurrentProcessId()) + ")");
    foreign.socket.Reset();
    // With no listener left the owner is an empty string, which DescribeFailure has to cope with
    // below.
    EXPECT_EQ(Ports::DescribeOwner(static_cast<std::uint16_t>(port_ + 1)), "");
}

TEST_F(PortsTest, candidates_0_and_65535_are_skipped_and_later_candidates_get_one_try) {
    auto foreign = Ports::BindLoopback(static_cast<std::uint16_t>(port_));
    const int other = korvat_test::FreePortPair();
    ASSERT_NE(other, 0);
    // 0 would let the system choose a port, and 65535 has none above it for the relay. The third
    // candidate is held by the foreign listener, so the fourth is taken, and the result is ok
    // although a failed port is recorded.
    auto r = Ports::Reserve({0, 65535, static_cast<std::uint16_t>(port_), static_cast<std::uint16_t>(other)}, 2, 1);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.command_port, other);
    EXPECT_EQ(r.failed_port, port_);  // the first failure is kept
    r.command_socket.Reset();
    r.relay_socket.Reset();
    foreign.socket.Reset();
}

// Fills a Reservation by hand for each kind of failure, so the texts are checked without having to
// provoke the errors.
TEST_F(PortsTest, failure_reports_name_the_cause) {
    // The advice that ends each of the texts, whatever the cause.
    const std::string tail =
        "; multiplayer cannot work without it. Close that program, or set another \"Port\" in Launcher.cfg and the "
        "same launcher port in the game's Korvat settings";
    Ports::Reservation r;
    r.failed_port = 7;
    r.kind = Ports::FailureKind::AccessDenied;
    r.error = 10013;
    r.step = "bind";
    // Each text in this system's own words (the exact ones of each system: below and in the
    // Windows cases).
    EXPECT_EQ(Ports::DescribeFailure(r), "port 7 " + platform::PortAccessDeniedText() + tail);
    r.kind = Ports::FailureKind::Other;
    r.error = 10055;
    // An empty step means that the failure came before bind or listen, and the text then names the
    // socket call.
    r.step = "";
    const std::string no_buffers = platform::SystemErrorForLog(10055);
    EXPECT_EQ(Ports::DescribeFailure(r),
              "could not open the loopback port 7 (socket failed with error " + no_buffers + ")" + tail);
    r.step = "listen";
    EXPECT_EQ(Ports::DescribeFailure(r),
              "could not open the loopback port 7 (listen failed with error " + no_buffers + ")" + tail);
    r.kind = Ports::FailureKind::AddressInUse;
    // The owner cannot be found for a port without a listener, so the text offers a command to
    // look it up instead.
    r.failed_port = static_cast<std::uint16_t>(port_);  // nobody listens there
    EXPECT_EQ(Ports::DescribeFailure(r), "port " + std::to_string(port_) + " is in use by another program (check with: " +
                                             platform::PortOwnerCommand(r.failed_port) + ")" + tail);
}

// Not Windows' netstat and Winsock numbers: the system's own tool, errno and text.
TEST_F(PortsTest, on_posix_the_texts_name_the_systems_own_tool_and_error_numbers) {
    EXPECT_EQ(platform::PortOwnerCommand(4445), "ss -ltnp 'sport = :4445'");
    // The log shows the system's errno and its wording, not the Winsock number that the net
    // helpers answer with: a refused connection reads 111 here and 10061 there.
    EXPECT_EQ(platform::SystemErrorForLog(platform::sockerr::kConnectionRefused), "111 (Connection refused)");
    EXPECT_EQ(platform::SystemErrorForLog(platform::sockerr::kTimedOut), "110 (Connection timed out)");
    EXPECT_EQ(platform::SystemErrorForLog(platform::sockerr::kWouldBlock), "11 (Resource temporarily unavailable)");
    // A failed name lookup has no errno, so its text carries no number.
    EXPECT_EQ(platform::SystemErrorForLog(platform::sockerr::kHostNotFound), "host not found");
    EXPECT_EQ(platform::PortAccessDeniedText().find("Windows"), std::string::npos);
    Ports::Reservation r;
    r.failed_port = 7;
    r.kind = Ports::FailureKind::Other;
    r.error = platform::sockerr::kNoBuffers;
    r.step = "bind";
    // rfind with position 0 tests whether the text begins this way. The advice after it is left to
    // the test above.
    EXPECT_EQ(Ports::DescribeFailure(r).rfind(
                  "could not open the loopback port 7 (bind failed with error 105 (No buffer space available))", 0),
              0u)
        << Ports::DescribeFailure(r);
}

TEST_F(PortsTest, the_instance_lock_is_refused_while_another_holds_it_and_free_once_it_is_let_go) {
    platform::NamedLock other;
    // A second lock object under the same name plays the other launcher.
    ASSERT_TRUE(other.Open(Ports::InstanceLock::Name(port_)));
    ASSERT_TRUE(other.TryAcquire());
    EXPECT_FALSE(Ports::InstanceLock::Acquire(port_, 30));
    EXPECT_FALSE(Ports::InstanceLock::Acquire(port_, -5));  // a negative time-out counts as 0
    EXPECT_TRUE(Ports::InstanceLock::Acquire(port_ + 1, 0));  // another port is not affected
    // Closing is enough to let the lock go, without a release before it.
    other.Close();
    // A wait of 0 still makes one attempt, which now succeeds.
    EXPECT_TRUE(Ports::InstanceLock::Acquire(port_, 0));
    EXPECT_EQ(Ports::InstanceLock::Name(4444), "Local\\Korvat-Launcher-4444");
    // The backslash becomes a hyphen, so the name gives a single file and not a folder with a file
    // in it.
    EXPECT_EQ(platform::NamedLock::FileFor("Local\\Korvat-Launcher-4444").filename(), "Local-Korvat-Launcher-4444.lock");
}

TEST_F(PortsTest, a_held_lock_ends_setup_with_5_and_a_stop_during_the_wait_keeps_130) {
    platform::NamedLock other;
    ASSERT_TRUE(other.Open(Ports::InstanceLock::Name(port_)));
    // Held until the end of the test, so both halves meet a taken lock.
    ASSERT_TRUE(other.TryAcquire());
    Core::CurrentOptions().port = port_;
    // Setup waits the 50 ms from SetUp, then ends the run.
    EXPECT_EQ(SetupCode(), 5);
    EXPECT_EQ(runtime_test::MessagesTagged("Error"),
              std::vector<std::string>{"Another Korv-Launcher is already running on port " + std::to_string(port_) +
                                       " - closing"});

    // Begins a new run, since the first half has ended the one before.
    core_prepare();
    // Far longer than the 50 ms before the stop, so a quick return can come from the stop alone.
    Core::MutableTimings().instance_lock_wait_ms = 60000;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        core_stop();
    });
    EXPECT_EQ(SetupCode(), -1);  // cut short, without an end of its own
    stopper.join();
    // The code of the stop stays, and the lock that was not obtained does not replace it with 5.
    EXPECT_EQ(Core::ExitCode(), 130);
}

}  // namespace
