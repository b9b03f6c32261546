// The join thread's body: the server link on a thread of its own, the datagram link once the
// game's traffic channel is up, and both taken down when the session ends.
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "game/clock_sync.h"
#include "game/command_channel.h"
#include "game/relay.h"
#include "game/relay_state.h"
#include "link/link_resume.h"
#include "link/server_link.h"
#include "link/udp_link.h"
#include "base/end.h"
#include "session/join.h"
#include "base/log.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"

namespace Relay {
namespace {

using Clock = std::chrono::steady_clock;

bool Terminating() { return Session::CurrentState().terminate.load(); }

// A thread body that lets nothing escape; the session ends when one fails.
template <typename Body>
void Guarded(const char* what, Body body) {
    try {
        body();
    } catch (const SessionFinishedException&) {
        // The run's end is already recorded.
    } catch (const std::exception& e) {
        Log::Error(std::string("(Relay) the ") + what + " stopped on an error: " + e.what());
        Session::CurrentState().terminate.store(true);
    } catch (...) {
        Log::Error(std::string("(Relay) the ") + what + " stopped on an unknown error");
        Session::CurrentState().terminate.store(true);
    }
}

// The server link of a session with the game: the join, then the relay's dispatch, and a
// resume when the link breaks.
class LinkPeer final : public ServerLink::Peer {
public:
    void RunJoin() override { Join::Run(); }
    void Dispatch(Packet&& packet) override { DispatchFromLink(packet); }
    bool Resume(const std::string& address, int port, const std::string& server_key) override {
        return ServerLink::ResumeLoop(address, port, server_key, *this);
    }
    void SendToGame(Wire::PacketId id, std::span<const std::uint8_t> body) override { Relay::SendToGame(id, body); }
    void SendNotice(const std::string& text) override { CommandChannel::SendNotice(text); }
    void BeforeWait() override { FlushHeldWrites(); }
};

// The datagram link: what arrives goes to the relay's delivery, the clock estimate is the
// game's clock sync.
class DatagramPeer final : public UdpLink::Peer {
public:
    void Dispatch(const Packet& packet) override { Relay::Dispatch(packet); }
    void SendToGame(Wire::PacketId id, std::span<const std::uint8_t> body) override { Relay::SendToGame(id, body); }
    void SendUdpState(bool down, const std::string& text) override { CommandChannel::SendUdpState(down, text); }
    void ClockReset() override { ClockSync::Reset(); }
    std::uint64_t ClockSamples() override { return ClockSync::AcceptedCount(); }
};

}  // namespace

void RunSession(const std::string& address, std::uint16_t port) {
    // Both outlive the link threads, which are joined before this returns.
    LinkPeer link_peer;
    DatagramPeer datagram_peer;
    std::atomic<bool> link_done{false};
    std::thread link([&] {
        Guarded("server link", [&] { ServerLink::Run(address, port, link_peer); });
        link_done.store(true);
    });

    while (!Terminating() && !Detail::RelayState().traffic_up.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::thread udp;
    if (!Terminating()) {
        try {
            udp = std::thread([&] { Guarded("datagram link", [&] { UdpLink::Run(address, port, datagram_peer); }); });
        } catch (const std::system_error& e) {
            // The link thread still runs and must be joined below, so this cannot leave here.
            Log::Error(std::string("(Relay) could not start the datagram link: ") + e.what());
            Session::Terminate();
        }
    }

    while (!Terminating()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto deadline = Clock::now() + std::chrono::milliseconds(Core::GetTimings().relay_link_close_wait_ms);
    while (!link_done.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!link_done.load()) {
        Log::Debug("(Relay) the server link did not close in time; cutting it");
        ServerLink::Terminate();
    }
    if (udp.joinable()) {
        Log::Debug("Waiting for the datagram link");
        udp.join();
    }
    Log::Debug("Waiting for the server link");
    link.join();
    Log::Debug("(Relay) session ended");
}

}  // namespace Relay
