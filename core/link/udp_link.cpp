#include "link/udp_link.h"

#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "link/catalogue.h"
#include "link/compression.h"
#include "link/little_endian.h"
#include "link/peer_scope.h"
#include "link/policy.h"
#include "link/server_link.h"
#include "link/udp_datagram.h"
#include "link/udp_state.h"
#include "base/log.h"
#include "base/owned_socket.h"
#include "base/run_part.h"
#include "base/session_calls.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace UdpLink {
namespace Detail {

LinkState& Udp() { return Core::RunPart<LinkState>::Current(); }

std::uint64_t NowMicros() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(ns / 1000);
}

}  // namespace Detail

namespace {

using Detail::Udp;
using Clock = std::chrono::steady_clock;

Session::State& State() { return Session::CurrentState(); }
bool Terminating() { return State().terminate.load(); }
bool HasClientId() { return State().client_id.load() != Session::kNoClientId; }

bool QuietReceiveError(int error) {
    return error == platform::sockerr::kTimedOut || error == platform::sockerr::kWouldBlock ||
           error == platform::sockerr::kInterrupted;
}

// Replaces the current socket; the previous one goes back to the caller, who decides when it
// closes (outside the lock: a close never waits inside it).
Net::OwnedSocket ExchangeSocket(Net::OwnedSocket socket) {
    std::unique_lock<std::shared_mutex> guard(Udp().socket_lock);
    std::swap(Udp().socket, socket);
    return socket;
}

Net::Socket CurrentSocket() {
    std::shared_lock<std::shared_mutex> guard(Udp().socket_lock);
    return Udp().socket.get();
}

// A channel that cannot start ends the session the way every other failure does: the player sees
// why, in the interface and in the game, and the session's helpers are stopped.
void EndSession(const std::string& text) {
    if (!Terminating()) {
        UiState::SetDisconnected(text);
        Core::CurrentSession().SendNotice(text);
    }
    Core::CurrentSession().Terminate();
}

// A foreign sender may flood the port: one line per 5 s is enough to show it happens.
void NoteForeignDatagram(const platform::SocketAddress& from) {
    thread_local Clock::time_point last{};
    thread_local std::uint64_t count = 0;
    ++count;
    const auto now = Clock::now();
    if (last != Clock::time_point{} && now - last < std::chrono::seconds(5)) return;
    last = now;
    Log::Debug("(UDP) dropping datagrams that do not come from the server (" + std::to_string(count) +
               " so far, the latest from " + from.text() + ")");
}

void Rebind(Peer& peer, platform::Family family, Net::OwnedSocket& retired, Clock::time_point& retired_at) {
    Net::OwnedSocket fresh = Bind(family);
    if (!fresh.valid()) {
        Log::Warn("(UDP) could not open a new local port: error " + std::to_string(platform::LastSocketError()));
        return;
    }
    retired.Reset();
    // The old socket stays open a moment so that replies already on their way to it do not
    // draw ICMP errors that some NATs take as the end of the mapping; it is never read.
    const std::uint16_t fresh_port = Net::LocalPort(fresh.get());
    retired = ExchangeSocket(std::move(fresh));
    retired_at = Clock::now();
    Log::Net("(UDP) moved from local port " + std::to_string(Net::LocalPort(retired.get())) + " to " +
             std::to_string(fresh_port));
    peer.ClockReset();
    NoteRebound();
}

}  // namespace

void Peer::Dispatch(const Packet&) {}
void Peer::SendToGame(Wire::PacketId, std::span<const std::uint8_t>) {}
void Peer::SendUdpState(bool, const std::string&) {}

void Run(const std::string& host, int port, Peer& peer) {
    // The peer serves this run of the link alone: it is gone from the state before Run returns,
    // after the upkeep thread that uses it is joined.
    const Wire::PeerScope<Peer> scope(Udp().peer, peer);
    std::thread upkeep([&peer] {
        try {
            Upkeep(peer);
        } catch (const std::exception& e) {
            Log::Error(std::string("(UDP) the upkeep stopped on an error: ") + e.what());
        } catch (...) {
            Log::Error("(UDP) the upkeep stopped on an unknown error");
        }
    });
    std::string failure;
    try {
        failure = RunServerUdpChannel(host, port, peer);
    } catch (...) {
        State().terminate.store(true);
        upkeep.join();
        throw;
    }
    // The channel's end is the session's end; a channel that could not start says why.
    if (!failure.empty())
        EndSession(failure);
    else
        State().terminate.store(true);
    upkeep.join();
    Log::Net("disconnected from server");
}

std::string RunServerUdpChannel(const std::string& host, int port, Peer& peer) {
    const auto& timings = Core::GetTimings();
    if (!Net::StartWinsock()) {
        Log::Error("(UDP) Winsock did not start: error " + std::to_string(platform::LastSocketError()));
        return "Could not start the UDP link to the server";
    }
    platform::SocketAddress address;
    if (port < 1 || port > 65535 || !platform::ParseNumericAddress(host, static_cast<std::uint16_t>(port), address)) {
        Log::Error("(UDP) could not build the server address for " + host);
        return "Could not start the UDP link to the server";
    }
    const platform::Family family = address.family();
    Net::OwnedSocket first = Bind(family);
    if (!first.valid())
        Log::Error("(UDP) could not open a socket: error " + std::to_string(platform::LastSocketError()));
    {
        std::unique_lock<std::shared_mutex> guard(Udp().socket_lock);
        Udp().server_address = address;
        Udp().socket = std::move(first);
    }

    for (int i = 0; i < timings.udp_token_checks && EndpointToken().empty() && !Terminating(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(timings.udp_token_check_ms));
    if (UsableToken(EndpointToken())) {
        for (int i = 0; i < 10 && SendHello(); ++i) {
        }
    } else if (!Terminating()) {
        Log::Warn("(UDP) no endpoint token from the server; position sync will not work");
    }

    std::uint8_t id[4];
    Wire::StoreU32(id, State().client_id.load());
    peer.SendToGame(Wire::Id::ClientId, id);
    ServerLink::Send(Wire::Id::UdpReady, {});
    SendDatagram(Wire::Id::Ping, {});
    Log::Debug("(UDP) receiving");

    // Closed on every way out of the loop, an exception's too.
    Net::OwnedSocket retired;
    Clock::time_point retired_at{};
    std::uint64_t reported_drops = 0;
    Clock::time_point last_report{};
    {
        DeliveryQueue queue([&peer](Packet&& packet) { peer.Dispatch(packet); }, 256);
        while (!Terminating()) {
            if (Udp().rebind_requested.exchange(false)) Rebind(peer, family, retired, retired_at);
            if (retired.valid() &&
                Clock::now() - retired_at > std::chrono::milliseconds(timings.udp_retired_socket_ms)) {
                retired.Reset();
            }
            if (CurrentSocket() == Net::kInvalidSocket)
                std::this_thread::sleep_for(std::chrono::milliseconds(timings.udp_socket_timeout_ms));
            else
                ReceiveDatagram(queue, peer);
            const std::uint64_t drops = queue.Dropped();
            const auto now = Clock::now();
            if (drops != reported_drops &&
                (last_report == Clock::time_point{} ||
                 now - last_report >= std::chrono::milliseconds(timings.udp_drop_report_ms))) {
                Log::Debug("(UDP) the game is behind on reading: dropped " + std::to_string(drops - reported_drops) +
                           " datagrams of other players' positions");
                reported_drops = drops;
                last_report = now;
            }
        }
        Log::Debug("(UDP) stopped receiving");
        ExchangeSocket(Net::OwnedSocket{}).Reset();
        retired.Reset();
    }
    return {};
}

Net::OwnedSocket Bind(platform::Family family) {
    Net::OwnedSocket s(Net::OpenSocket(family, platform::SockType::Datagram));
    if (!s.valid()) return {};
    // POSIX never reports an ICMP port-unreachable on an unconnected datagram socket, so the
    // connection-reset switch of Windows has nothing to turn off here.
    Net::SetIoTimeout(s.get(), Core::GetTimings().udp_socket_timeout_ms);
    platform::SocketAddress any;
    const bool v6 = family == platform::Family::IPv6;
    platform::ParseNumericAddress(v6 ? "::" : "0.0.0.0", 0, any);
    if (!platform::Bind(s.get(), any)) {
        Log::Debug("(UDP) bind failed: error " + std::to_string(platform::LastSocketError()));
        return {};
    }
    return s;
}

void SendDatagram(Wire::PacketId id, std::span<const std::uint8_t> body) {
    const std::uint32_t client_id = State().client_id.load();
    if (client_id == Session::kNoClientId) return;
    std::vector<std::uint8_t> compressed;
    const std::uint8_t flags = Wire::ApplySendingRule(body, compressed);
    auto datagram = BuildDatagram(flags ? std::span<const std::uint8_t>(compressed) : body, id, client_id, flags);
    if (Wire::CategoryOf(id) == 5) {
        const std::string token = EndpointToken();
        // Atomic: the relay listener, the upkeep and the probe replies may send at once, and a
        // counter used twice would look like a replay to the server.
        if (UsableToken(token)) SealDatagram(datagram, token, Udp().datagram_counter.fetch_add(1) + 1);
    }
    if (datagram.size() > kMaxDatagram) {
        Log::Warn("Dropping oversized UDP datagram (" + std::to_string(datagram.size()) + " bytes)");
        return;
    }
    std::shared_lock<std::shared_mutex> guard(Udp().socket_lock);
    if (!Udp().socket.valid() || Udp().server_address.empty()) return;
    if (platform::SendTo(Udp().socket.get(), datagram.data(), datagram.size(), Udp().server_address) < 0)
        Log::Error("(UDP) send failed: error " + std::to_string(platform::LastSocketError()));
}

bool SendHello() {
    const std::string token = EndpointToken();
    const std::uint32_t client_id = State().client_id.load();
    if (!UsableToken(token) || client_id == Session::kNoClientId) return false;
    const bool counter_form = (ServerLink::ServerFlags() & 2u) != 0;
    std::array<std::uint8_t, 16> nonce{};
    if (counter_form) {
        std::array<std::uint8_t, 8> random8{};
        if (RAND_bytes(random8.data(), static_cast<int>(random8.size())) != 1) return false;
        nonce = CounterNonce(Udp().hello_counter.fetch_add(1) + 1, random8);
    } else if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        return false;
    }
    SendDatagram(Wire::Id::UdpHello, BuildHello(token, client_id, nonce, counter_form));
    return true;
}

bool ReceiveDatagram(DeliveryQueue& queue, Peer& peer) {
    // One byte more than the largest datagram, and the truncation flag besides: a longer one
    // must never pass as a whole datagram of exactly the buffer's size.
    thread_local std::vector<std::uint8_t> buffer(kMaxDatagram + 1);
    const Net::Socket s = CurrentSocket();
    if (s == Net::kInvalidSocket) return false;
    platform::SocketAddress from;
    bool truncated = false;
    const long n = platform::ReceiveFromTruncated(s, buffer.data(), buffer.size(), &from, truncated);
    const std::uint64_t arrival = Detail::NowMicros();
    if (n < 0) {
        const int error = platform::LastSocketError();
        if (!QuietReceiveError(error)) Log::Debug("(UDP) recvfrom error: " + std::to_string(error));
        return false;
    }
    {
        std::shared_lock<std::shared_mutex> guard(Udp().socket_lock);
        // Only the server may speak on this port: anyone else could inject positions or fake
        // pongs that would skew the clock.
        if (!from.same_endpoint(Udp().server_address)) {
            NoteForeignDatagram(from);
            return false;
        }
    }
    if (truncated || static_cast<std::size_t>(n) > kMaxDatagram) {
        Log::Debug("(UDP) dropping a datagram over " + std::to_string(kMaxDatagram) + " bytes");
        return false;
    }
    if (n < 1) return false;
    HandleDatagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), arrival, queue, peer);
    return true;
}

void HandleDatagram(std::span<const std::uint8_t> datagram, std::uint64_t arrival_us, DeliveryQueue& queue, Peer& peer) {
    if (datagram.size() < 3 || datagram[2] > 1) {
        Log::Debug("(UDP) dropping malformed datagram");
        return;
    }
    const Wire::PacketId id = Wire::MakeId(datagram[0], datagram[1]);
    if (!Wire::IsKnownPacket(id)) return;
    const Wire::PacketPolicy policy = Wire::PolicyFor(id);
    if (!policy.via_udp) return;
    Packet packet;
    packet.category = datagram[0];
    packet.sub_code = datagram[1];
    packet.arrival_us = arrival_us;
    const auto body = datagram.subspan(3);
    if (datagram[2] & Wire::kFlagCompressed) {
        try {
            packet.body = Wire::DecompressBody(body, policy.max_body);
        } catch (const std::exception&) {
            Log::Debug("(UDP) dropping datagram with a corrupt compressed body");
            return;
        }
    } else {
        packet.body.assign(body.begin(), body.end());
    }
    if (packet.body.size() > policy.max_body) return;

    if (id == Wire::Id::UdpHelloAck) {
        if (HasClientId() && VerifyHelloAck(EndpointToken(), State().client_id.load(), packet.body))
            Relay::NoteHelloAck(arrival_us);
        else
            Log::Debug("(UDP) dropping a UdpHelloAck that does not verify");
        return;
    }
    if (id == Wire::Id::UdpProbe) {
        if (packet.body.size() == kProbeBytes) SendDatagram(Wire::Id::UdpProbeReply, packet.body);
        Relay::NoteDatagram(arrival_us);
        return;
    }
    if (id == Wire::Id::Pong) {
        // Pongs skip the queue, so their round trip is measured before queued positions.
        Relay::NotePong(arrival_us);
        peer.Dispatch(packet);
        return;
    }
    Relay::NoteDatagram(arrival_us);
    queue.Push(std::move(packet));
}

std::string EndpointToken() { return Session::EndpointToken(); }
void SetEndpointToken(const std::string& token) { Session::SetEndpointToken(token); }

void Reset() {
    {
        std::unique_lock<std::shared_mutex> guard(Udp().socket_lock);
        Udp().server_address = platform::SocketAddress{};
    }
    Udp().datagram_counter.store(0);
    Udp().hello_counter.store(0);
}

void CloseForTerminate() {
    // Taken out under the exclusive lock: two terminating threads can never both close it, and
    // no sender still holds the number once it is closed. The shutdown wakes the UDP thread's
    // receive, which then finds no socket and sees the session's end.
    Net::OwnedSocket s = ExchangeSocket(Net::OwnedSocket{});
    if (!s.valid()) return;
    Log::Debug("Terminating UDP Socket: " + std::to_string(s.get()));
    s.Reset();
}

void RequestRebind() { Udp().rebind_requested.store(true); }

void ResetClock() {
    if (Peer* peer = Udp().peer.load()) peer->ClockReset();
}
void NoteRebound() { Udp().rebound.store(true); }

bool RouteChanged(Net::RouteRecord& out) {
    std::shared_lock<std::shared_mutex> guard(Udp().socket_lock);
    if (!Udp().socket.valid() || Udp().server_address.empty()) return false;
    return Net::RouteInterface(Udp().socket.get(), Udp().server_address, out);
}

std::uint16_t LocalPort() { return Net::LocalPort(CurrentSocket()); }

}  // namespace UdpLink

namespace Relay {

void NotePong(std::uint64_t arrival_us) { UdpLink::Detail::Udp().last_pong_ms.exchange(arrival_us / 1000); }
void NoteDatagram(std::uint64_t arrival_us) { UdpLink::Detail::Udp().last_datagram_ms.exchange(arrival_us / 1000); }
void NoteHelloAck(std::uint64_t arrival_us) { UdpLink::Detail::Udp().last_ack_ms.exchange(arrival_us / 1000); }

}  // namespace Relay
