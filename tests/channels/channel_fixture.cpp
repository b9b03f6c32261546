/*
 * Starts the relay and the command channel for one test, keeps what they report and ends them
 * again. SetUp puts the options and the token in place before the accept thread and the command
 * loop start. TearDown ends the run, joins the loop and only then removes the log and state sinks.
 * Reports come in on other threads, so the stored lists are written under a mutex and read as
 * copies. Command and Traffic connect clients and, when asked to authenticate, wait until the
 * channel has taken the token.
 */
#include "channel_fixture.h"

#include <chrono>
#include <mutex>

#include "game/command_channel.h"
#include "game/relay.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/log.h"
#include "base/loopback_token.h"
#include "game/user_folder.h"
#include "base/options.h"
#include "base/ports.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"
#include "testkit/child_process.h"

namespace channels_test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_logs;
std::vector<std::string> g_states;

void CaptureLog(const char* line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The text is copied, so the pointer has to be valid only during the call.
    g_logs.emplace_back(line);
}

void CaptureState(const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_states.emplace_back(text);
}

}  // namespace

bool ServerSideRecord::SendDatagram(Wire::PacketId id, std::span<const std::uint8_t> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the size is kept: the span does not own its bytes, which may be gone after the call.
    datagrams_.push_back({id, body.size()});
    return true;
}

bool ServerSideRecord::RouteManifestFrame(const Packet& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    routed_.push_back(packet.Id());
    // The packet is recorded in either case; the flag decides only what the relay is told.
    return consume_.load();
}

std::vector<ServerSideRecord::Datagram> ServerSideRecord::Datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

std::vector<Wire::PacketId> ServerSideRecord::Routed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return routed_;
}

std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_logs;
}

std::vector<std::string> StateMessages() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_states;
}

std::size_t CountLogged(const std::string& text) {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const auto& line : LogLines()) n += line.find(text) != std::string::npos;
    return n;
}

bool Logged(const std::string& text) { return CountLogged(text) != 0; }

bool WaitUntil(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        // The condition is tested before the deadline, so even a timeout of 0 checks it once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool WaitLogged(const std::string& text, int timeout_ms) {
    return WaitUntil([&] { return Logged(text); }, timeout_ms);
}

void ChannelTest::SetUp() {
    {
        // The lock ends with this block. The sinks take the same mutex, so holding it through the
        // rest of SetUp could block on the first logged line.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_logs.clear();
        g_states.clear();
    }
    Core::ResetEndState();
    Core::ResetTimings();
    Core::MutableTimings().loopback_auth_deadline_ms = 1000;
    Core::MutableTimings().command_restart_ms = 100;
    Core::MutableTimings().channel_accept_wait_ms = 20;
    Core::ResetOptions();
    LauncherDirectory(temp_.path() / "data" / "");
    Core::SetSinks(CaptureState, CaptureLog);
    // The pair is this port for the command channel and the next one for the relay.
    port_ = static_cast<std::uint16_t>(korvat_test::FreePortPair());
    ASSERT_NE(port_, 0);
    Core::CurrentOptions().port = port_;
    std::filesystem::create_directories(temp_.path() / "user");
    Core::CurrentOptions().user_path = (temp_.path() / "user").string();
    Ports::Setup();
    ASSERT_FALSE(Core::HasEnded());
    LoopbackToken::Create(Game::UserFolder);
    // What the game reads: the token file in its user folder.
    token_ = testkit::client_wire::ReadTokenFile(temp_.path() / "user" / "current");
    ASSERT_EQ(token_.size(), 64u);
    ASSERT_EQ(token_, LoopbackToken::Current());
    Session::ResetState();
    Relay::ResetQueues();
    Relay::InstallChannels();
    Relay::StartAcceptThread(server_);
    main_ = std::thread([] {
        // An exception that left the thread's function would end the whole test process.
        try {
            CommandChannel::Loop();
        } catch (const std::exception& e) {
            Log::Debug(std::string("the command channel's loop ended: ") + e.what());
        }
    });
    // Tests that count log lines must not see the loop's first line arrive in the middle.
    WaitLogged("Command channel starting", 30000);
}

void ChannelTest::TearDown() {
    Core::End(0, "the test is over");
    // An assertion that fails in SetUp returns before the thread exists, and TearDown still runs
    // then.
    if (main_.joinable()) main_.join();
    Core::RunEndWaits();
    Ports::InstanceLock::Release();
    Core::SetSinks(nullptr, nullptr);
    Core::ResetEndState();
    Core::ResetTimings();
}

std::unique_ptr<testkit::LoopbackClient> ChannelTest::Command(bool authenticate) {
    auto client = std::make_unique<testkit::LoopbackClient>();
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(client->Connect(port_));
    if (authenticate) {
        EXPECT_TRUE(client->SendToken(token_));
        Sync(*client);
    }
    return client;
}

std::unique_ptr<testkit::LoopbackClient> ChannelTest::Traffic(bool authenticate) {
    auto client = std::make_unique<testkit::LoopbackClient>();
    EXPECT_TRUE(client->Connect(static_cast<std::uint16_t>(port_ + 1)));
    if (authenticate) {
        EXPECT_TRUE(client->SendToken(token_));
        // Sync works on the command channel only, so here the relay's own flag shows that the
        // token was accepted.
        EXPECT_TRUE(WaitUntil([] { return Relay::TrafficUp(); }));
    }
    return client;
}

void ChannelTest::Sync(testkit::LoopbackClient& command) {
    ASSERT_TRUE(command.Send(7, 1));
    testkit::ClientFrame reply;
    ASSERT_TRUE(command.ReadUntil(reply, 7, 1)) << command.Transcript();
}

}  // namespace channels_test
