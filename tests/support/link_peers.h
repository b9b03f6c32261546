// Link peers for the tests, made of lambdas: a test sets the members it needs, and a member left
// empty behaves as the link's own default.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "link/packet.h"
#include "link/server_link.h"
#include "link/udp_link.h"

namespace korvat_test {

// Calling an empty std::function throws, so each override tests its member first. Nothing here
// locks: set the members before another thread can call them.
struct ServerLinkPeer : ServerLink::Peer {
    std::function<void()> run_join;
    std::function<void(Packet&&)> dispatch;
    // Given this peer, so that a test can run the link's own resume episode with it.
    std::function<bool(const std::string& address, int port, const std::string& server_key, ServerLink::Peer& peer)>
        resume;
    std::function<void(Wire::PacketId id, std::span<const std::uint8_t> body)> send_to_game;
    std::function<void(const std::string& text)> send_notice;
    std::function<void()> before_wait;

    void RunJoin() override {
        if (run_join) run_join();
    }
    void Dispatch(Packet&& packet) override {
        // Only one side gets the packet, since it is moved on. The qualified call reaches the
        // link's own version; a plain Dispatch would call this override again.
        if (dispatch)
            dispatch(std::move(packet));
        else
            ServerLink::Peer::Dispatch(std::move(packet));
    }
    // Left empty, it answers false. The lambda gets this same peer, so an episode run with it
    // calls back into the other members.
    bool Resume(const std::string& address, int port, const std::string& server_key) override {
        return resume ? resume(address, port, server_key, *this) : false;
    }
    // The span only views the caller's bytes: a lambda that keeps the body must copy it.
    void SendToGame(Wire::PacketId id, std::span<const std::uint8_t> body) override {
        if (send_to_game) send_to_game(id, body);
    }
    void SendNotice(const std::string& text) override {
        if (send_notice) send_notice(text);
    }
    void BeforeWait() override {
        if (before_wait) before_wait();
    }
};

struct UdpLinkPeer : UdpLink::Peer {
    std::function<void(const Packet& packet)> dispatch;
    std::function<void(Wire::PacketId id, std::span<const std::uint8_t> body)> send_to_game;
    std::function<void(bool down, const std::string& text)> send_udp_state;
    std::function<void()> clock_reset;
    std::function<std::uint64_t()> clock_samples;
    std::function<bool(Net::RouteRecord& out)> route;

    // Unlike the server link's peer, this one only lends the packet, so a lambda that keeps it
    // must copy it.
    void Dispatch(const Packet& packet) override {
        if (dispatch) dispatch(packet);
    }
    void SendToGame(Wire::PacketId id, std::span<const std::uint8_t> body) override {
        if (send_to_game) send_to_game(id, body);
    }
    void SendUdpState(bool down, const std::string& text) override {
        if (send_udp_state) send_udp_state(down, text);
    }
    void ClockReset() override {
        if (clock_reset) clock_reset();
    }
    std::uint64_t ClockSamples() override { return clock_samples ? clock_samples() : 0; }
    // With a lambda set, its answer and what it writes to `out` take the place of the base's
    // route.
    bool Route(Net::RouteRecord& out) override { return route ? route(out) : UdpLink::Peer::Route(out); }
};

}  // namespace korvat_test
