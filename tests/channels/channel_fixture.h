// The two game channels of a run, served in this test process against the game's loopback
// client: the reserved ports of a free pair, the run's token, the relay listener and the command
// channel loop on a thread of its own (where start-up would run it). No server link: what the
// server sends is handed to the relay's entry as the link would. Each test runs in a process of
// its own under ctest; the fixture still resets what a run resets, so the tests also run in one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/run_part.h"
#include "game/relay.h"
#include "session/channels.h"
#include "session/joins.h"
#include "session/session_checks.h"
#include "support/temp_folder.h"
#include "testkit/game_client.h"

namespace channels_test {

std::vector<std::string> LogLines();
std::vector<std::string> StateMessages();
bool Logged(const std::string& text);
std::size_t CountLogged(const std::string& text);
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = 10000);
bool WaitLogged(const std::string& text, int timeout_ms = 10000);

// The session's side of the relay here: no datagram link and no re-checks, so it keeps what the
// relay hands it. The router consumes a packet only while a test lets it.
class ServerSideRecord final : public Relay::ServerSide {
public:
    struct Datagram {
        Wire::PacketId id;
        std::size_t size;
    };

    bool SendDatagram(Wire::PacketId id, std::span<const std::uint8_t> body) override;
    bool RouteManifestFrame(const Packet& packet) override;

    std::vector<Datagram> Datagrams() const;
    std::vector<Wire::PacketId> Routed() const;
    void ConsumeRouted(bool on) { consume_.store(on); }

private:
    mutable std::mutex mutex_;
    std::vector<Datagram> datagrams_;
    std::vector<Wire::PacketId> routed_;
    std::atomic<bool> consume_{false};
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A client on the command channel (port P) or the relay (P+1) that sent the given first
    // frame's token; `expect_accepted` waits until the channel has published it.
    std::unique_ptr<testkit::LoopbackClient> Command(bool authenticate = true);
    std::unique_ptr<testkit::LoopbackClient> Traffic(bool authenticate = true);
    // Sends 7/1 and reads up to its 7/1 reply: everything the channel did for earlier frames of
    // this connection is done by then.
    void Sync(testkit::LoopbackClient& command);

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }

    // What the channels call up to, as a run hands it over: first in, last out.
    Session::LowerCalls session_calls_;
    Core::OwnedPart<Core::SessionCallsSlot> session_calls_slot_{session_calls_};
    // Held by the relay listener until TearDown joins it.
    ServerSideRecord server_;
    // The joins the game asks for run the relay session, as in a whole run.
    Relay::ChannelRunner runner_;
    Join::JoinCheckOnly checks_;
    Core::OwnedPart<Session::Joins> joins_{runner_, checks_};
    korvat_test::TempFolder temp_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::thread main_;
};

}  // namespace channels_test
