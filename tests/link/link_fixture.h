// What the server-link tests share: a cache folder of their own, captured log lines and state
// messages, a fresh link and session record, and the link thread run against a game server
// double.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/run_part.h"
#include "link/packet.h"
#include "link/server_link.h"
#include "session/session.h"
#include "support/link_peers.h"
#include "support/temp_folder.h"
#include "testkit/game_server.h"
#include "testkit/test_ca.h"

namespace link_test {

std::vector<std::string> LogLines();
// Lines that hold `text`, in order.
std::vector<std::string> LinesWith(const std::string& text);
bool Logged(const std::string& text);
// Index of the first line holding `text` at or after `from`, or -1.
int LineIndex(const std::string& text, int from = 0);
std::string StateDetail(std::uint8_t& code);

struct Delivered {
    std::mutex mutex;
    std::vector<Packet> packets;
    std::vector<std::string> notices;
    std::vector<std::pair<Wire::PacketId, std::vector<std::uint8_t>>> to_game;

    std::size_t PacketCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return packets.size();
    }
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The link thread against 127.0.0.1:port, with the join record naming that address.
    void StartLink(std::uint16_t port, const std::string& address = "127.0.0.1");
    // Waits for the link thread to end; false when it is still running after `ms`.
    bool JoinLink(int ms = 30000);
    // A peer that collects what the link hands on; `run_join` runs as the join driver.
    void InstallHooks(std::function<void()> run_join = {});
    std::filesystem::path KnownServers() const;

    // What the links call up to (a channel that cannot start ends the session), as a run hands
    // it over: first in, last out.
    Session::LowerCalls session_calls_;
    Core::OwnedPart<Core::SessionCallsSlot> session_calls_slot_{session_calls_};
    korvat_test::TempFolder folder_;
    testkit::TestCa ca_;
    Delivered delivered_;
    // The peer of the link thread that StartLink starts.
    korvat_test::ServerLinkPeer peer_;
    std::thread link_;
    std::future<void> link_done_;
};

// Polls `pred` every 10 ms until it holds; false when it still does not after `ms`.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Ends the session from the join driver the way the launcher ends it: logged, then terminate.
void EndSessionByLauncher();
// A Welcome body: client id, optionally a resume token.
std::vector<std::uint8_t> WelcomeBody(std::uint32_t client_id, bool with_token = false);

}  // namespace link_test
