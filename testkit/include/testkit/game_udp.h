// The game server's datagram side, on 127.0.0.1 at the TCP double's port number: it checks each
// UdpHello's MAC and each category 5 datagram's counter and MAC with its own HMAC code, can
// acknowledge hellos, answer pings, echo the game's verified positions, send probes and
// datagrams, fall silent, or speak from a socket that is not the server's. It records what it
// receives and what it sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "testkit/game_server.h"

namespace testkit {

// The double's own datagram code.
namespace udp_wire {
std::vector<std::uint8_t> HmacSha256(const std::string& key, std::span<const std::uint8_t> message);
// HMAC over label, client id (u32 little-endian) and data.
std::vector<std::uint8_t> LabelMac(const std::string& key, const std::string& label, std::uint32_t client_id,
                                   std::span<const std::uint8_t> data);
// A server datagram: category, sub-code, flags 0, body.
std::vector<std::uint8_t> ServerDatagram(std::uint8_t category, std::uint8_t sub_code,
                                         std::span<const std::uint8_t> body);
}  // namespace udp_wire

struct UdpDatagram {
    std::uint8_t category = 0;
    std::uint8_t sub_code = 0;
    std::uint8_t flags = 0;
    std::uint32_t client_id = 0;
    std::vector<std::uint8_t> body;   // without counter and MAC; decompressed when flags bit 0 is set
    std::uint32_t counter = 0;        // category 5 only
    bool mac_ok = false;              // hello: its MAC; category 5: counter and MAC
    std::size_t size = 0;
};

class GameUdpServer {
public:
    // Binds 127.0.0.1:port (0: any free port).
    GameUdpServer(std::uint16_t port, std::string token, std::uint32_t client_id, std::uint32_t server_flags = 0);
    ~GameUdpServer();
    GameUdpServer(const GameUdpServer&) = delete;
    GameUdpServer& operator=(const GameUdpServer&) = delete;

    std::uint16_t port() const { return port_; }
    void set_acknowledge(bool on) { acknowledge_ = on; }
    void set_answer_pings(bool on) { answer_pings_ = on; }
    // Answers nothing (still records what the launcher sends).
    void set_silent(bool on) { silent_ = on; }
    // Sends every category 5 datagram whose counter and MAC verify straight back, as the
    // server relays one player's positions to the others.
    void set_echo(bool on) { echo_ = on; }
    std::string token() const;
    // A new key, as a server hands out on a resumed session.
    void set_token(std::string token);
    std::uint32_t server_flags() const { return flags_; }

    // To the launcher's latest endpoint; false before the launcher sent anything.
    bool Send(std::uint8_t category, std::uint8_t sub_code, std::span<const std::uint8_t> body);
    bool SendRaw(std::span<const std::uint8_t> datagram);
    // The same from another socket of this host.
    bool SendFromForeign(std::uint8_t category, std::uint8_t sub_code, std::span<const std::uint8_t> body);

    std::vector<UdpDatagram> Received() const;
    // Every datagram sent to the launcher (from either socket), as sent.
    std::vector<std::vector<std::uint8_t>> Sent() const;
    std::size_t CountOf(std::uint8_t category, std::uint8_t sub_code) const;
    // The launcher's distinct source ports, in the order they appeared.
    std::vector<std::uint16_t> SourcePorts() const;

private:
    void Loop();
    void Handle(std::span<const std::uint8_t> bytes, const platform::SocketAddress& from);
    bool SendFrom(std::intptr_t socket, std::span<const std::uint8_t> datagram);

    std::string token_;  // guarded by mutex_
    std::uint32_t client_id_;
    std::uint32_t flags_;
    std::intptr_t socket_ = -1;
    std::intptr_t foreign_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> acknowledge_{true};
    std::atomic<bool> answer_pings_{true};
    std::atomic<bool> silent_{false};
    std::atomic<bool> echo_{false};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    platform::SocketAddress peer_;  // the launcher's latest address
    std::vector<UdpDatagram> received_;
    std::vector<std::vector<std::uint8_t>> sent_;
    std::vector<std::uint16_t> ports_;
    std::thread thread_;
};

// A TCP double and its datagram side at the same port number. The system picks the TCP port,
// and that number may already be taken for UDP by another process; then another pair is tried.
struct GameServerPair {
    std::unique_ptr<GameServer> tcp;
    std::unique_ptr<GameUdpServer> udp;
};
GameServerPair StartGameServerPair(const GameServerOptions& options, const std::string& token, std::uint32_t client_id,
                                   std::uint32_t server_flags = 0);

}  // namespace testkit
