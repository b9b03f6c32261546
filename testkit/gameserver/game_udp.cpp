/*
 * Runs a UDP server on loopback for tests. A background thread receives each datagram, splits off
 * its header, checks the MAC where the kind has one, records the result and may then answer. Test
 * threads read copies of the records or send datagrams of their own to the address heard last, so
 * nothing can be sent before a first datagram has arrived. The token, the peer and the records are
 * shared between the threads under one mutex.
 */
#include "testkit/game_udp.h"

#include "testkit/game_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace testkit {
namespace udp_wire {

std::vector<std::uint8_t> HmacSha256(const std::string& key, std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out(32);
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &n);
    out.resize(n);
    return out;
}

// The MAC input is the label without a terminator, the client id in little-endian order and then
// the data, so an id of 0x01020304 goes in as 04 03 02 01.
std::vector<std::uint8_t> LabelMac(const std::string& key, const std::string& label, std::uint32_t client_id,
                                   std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> message(label.begin(), label.end());
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<std::uint8_t>(client_id >> (8 * i)));
    message.insert(message.end(), data.begin(), data.end());
    return HmacSha256(key, message);
}

std::vector<std::uint8_t> ServerDatagram(std::uint8_t category, std::uint8_t sub_code,
                                         std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out{category, sub_code, 0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace udp_wire

namespace {

// Reads little-endian, so 10 27 00 00 gives 10000. The caller must have checked that four bytes
// are there.
std::uint32_t U32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::intptr_t BoundSocket(std::uint16_t port) {
    auto s = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Datagram);
    if (s == platform::kInvalidSocket || !platform::Bind(s, platform::LoopbackV4(port)))
        throw std::runtime_error("game udp server: cannot bind 127.0.0.1:" + std::to_string(port));
    // The timeout brings Loop back regularly to look at stopping_; without it the destructor's
    // join could wait for ever on a quiet socket.
    platform::SetReceiveTimeout(s, 50);
    return s;
}

}  // namespace

GameUdpServer::GameUdpServer(std::uint16_t port, std::string token, std::uint32_t client_id, std::uint32_t server_flags)
    : token_(std::move(token)), client_id_(client_id), flags_(server_flags) {
    platform::SocketsStartup();
    socket_ = BoundSocket(port);
    foreign_ = BoundSocket(0);
    platform::SocketAddress local;
    platform::LocalAddress(socket_, local);
    port_ = local.port();
    thread_ = std::thread([this] { Loop(); });
}

GameUdpServer::~GameUdpServer() {
    // The thread must have ended before the sockets close, as it may still be receiving or
    // answering on them.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    platform::CloseSocket(socket_);
    platform::CloseSocket(foreign_);
}

void GameUdpServer::Loop() {
    // A thread body: nothing may escape it, or the whole test program would go down.
    try {
        std::vector<std::uint8_t> buffer(65536);
        while (!stopping_) {
            platform::SocketAddress from;
            const long n = platform::ReceiveFrom(socket_, buffer.data(), buffer.size(), &from);
            if (n <= 0) continue;
            Handle(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), from);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "game udp server: stopped on an error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "game udp server: stopped on an unknown error\n");
    }
}

void GameUdpServer::Handle(std::span<const std::uint8_t> bytes, const platform::SocketAddress& from) {
    if (bytes.size() < 7) return;
    // token() locks the mutex itself, so it is called before the guard below. The copy also keeps
    // one key for the whole datagram if set_token runs meanwhile.
    const std::string key = token();
    UdpDatagram d;
    d.category = bytes[0];
    d.sub_code = bytes[1];
    d.flags = bytes[2];
    d.client_id = U32At(bytes.data() + 3);
    d.size = bytes.size();
    auto body = bytes.subspan(7);
    // Category 5 ends in a 4-byte counter and a 16-byte tag, cut from an HMAC over everything
    // before the tag. In a datagram of 37 bytes head is 21, the counter sits at 17 to 20 and a
    // body of 10 bytes is left. The trailer is cut off even when the MAC is wrong; mac_ok keeps
    // the verdict.
    if (d.category == 5 && key.size() == 64 && body.size() >= 20) {
        const std::size_t head = bytes.size() - 16;
        const auto mac = udp_wire::HmacSha256(key, bytes.first(head));
        d.mac_ok = CRYPTO_memcmp(mac.data(), bytes.data() + head, 16) == 0;
        d.counter = U32At(bytes.data() + head - 4);
        body = body.first(body.size() - 20);
    }
    const bool counter_form = (flags_ & 2u) != 0;
    // The 48 bytes are 16 bytes of data and their full 32-byte MAC. The id must also be this
    // server's, because the MAC is computed with the id the datagram claims.
    if (d.category == 1 && d.sub_code == 6 && body.size() == 48) {
        const auto mac = udp_wire::LabelMac(key, counter_form ? "EBVB-VGO-FBHPZ-NWH" : "EAAN-DIY-XSSNX-o31",
                                            d.client_id, body.first(16));
        d.mac_ok = d.client_id == client_id_ && CRYPTO_memcmp(mac.data(), body.data() + 16, 32) == 0;
    }
    // Unpacking comes after the checks, since the MACs cover the bytes as they were sent. A body
    // that cannot be unpacked becomes empty, and the datagram is still recorded.
    if (d.flags & 1u)
        d.body = game_wire::Decompress(body);
    else
        d.body.assign(body.begin(), body.end());
    {
        // The lock ends with this block because Send takes the same mutex. The peer is stored
        // first, so the answers below go to this sender.
        std::lock_guard<std::mutex> guard(mutex_);
        peer_ = from;
        if (std::find(ports_.begin(), ports_.end(), from.port()) == ports_.end()) ports_.push_back(from.port());
        received_.push_back(d);
    }
    // A silent server still hears everything (the tests look at the source ports), it only
    // answers nothing.
    if (silent_) return;
    if (d.category == 1 && d.sub_code == 6 && d.mac_ok && acknowledge_) {
        std::vector<std::uint8_t> ack(d.body.begin(), d.body.begin() + 16);
        const auto mac = udp_wire::LabelMac(key, "GFHZ-XMG-PJBCD-QEJ", client_id_, ack);
        ack.insert(ack.end(), mac.begin(), mac.begin() + 16);
        Send(1, 16, ack);
    }
    if (d.category == 1 && d.sub_code == 3 && answer_pings_) {
        // The pong carries the ping's send time back, then the server's clock at the echo (µs)
        // and its own ping figure (-1: none). An unstamped ping gets an empty pong.
        std::vector<std::uint8_t> pong;
        if (d.body.size() >= 8) {
            pong.assign(d.body.begin(), d.body.begin() + 8);
            const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
            for (int i = 0; i < 8; ++i) pong.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (8 * i)));
            for (int i = 0; i < 4; ++i) pong.push_back(0xFF);
        }
        Send(1, 4, pong);
    }
    // The body goes back without counter and MAC, and unpacked if it came compressed.
    if (d.category == 5 && d.mac_ok && echo_) Send(d.category, d.sub_code, d.body);
}

// Returns false while no peer is known. The datagram enters sent_ before the actual send, so
// Sent() also lists one that the socket then failed to take.
bool GameUdpServer::SendFrom(std::intptr_t socket, std::span<const std::uint8_t> datagram) {
    platform::SocketAddress to;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        to = peer_;
        if (to.empty()) return false;
        sent_.emplace_back(datagram.begin(), datagram.end());
    }
    return platform::SendTo(socket, datagram.data(), datagram.size(), to) == static_cast<long>(datagram.size());
}

bool GameUdpServer::SendRaw(std::span<const std::uint8_t> datagram) { return SendFrom(socket_, datagram); }

bool GameUdpServer::Send(std::uint8_t category, std::uint8_t sub_code, std::span<const std::uint8_t> body) {
    return SendRaw(udp_wire::ServerDatagram(category, sub_code, body));
}

// Goes to the same peer but from the second socket, so the client sees a source port other than
// the server's.
bool GameUdpServer::SendFromForeign(std::uint8_t category, std::uint8_t sub_code, std::span<const std::uint8_t> body) {
    return SendFrom(foreign_, udp_wire::ServerDatagram(category, sub_code, body));
}

std::vector<UdpDatagram> GameUdpServer::Received() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

std::string GameUdpServer::token() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return token_;
}

void GameUdpServer::set_token(std::string token) {
    std::lock_guard<std::mutex> guard(mutex_);
    token_ = std::move(token);
}

std::vector<std::vector<std::uint8_t>> GameUdpServer::Sent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
}

std::size_t GameUdpServer::CountOf(std::uint8_t category, std::uint8_t sub_code) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(), [&](const UdpDatagram& d) {
        return d.category == category && d.sub_code == sub_code;
    }));
}

std::vector<std::uint16_t> GameUdpServer::SourcePorts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return ports_;
}

GameServerPair StartGameServerPair(const GameServerOptions& options, const std::string& token, std::uint32_t client_id,
                                   std::uint32_t server_flags) {
    // The TCP server gets its port first and the UDP server must then bind the same number. If
    // that fails, the TCP server is stopped and the next round starts a new pair, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        GameServerPair pair;
        pair.tcp = std::make_unique<GameServer>(options);
        try {
            pair.udp = std::make_unique<GameUdpServer>(pair.tcp->port(), token, client_id, server_flags);
        } catch (const std::runtime_error&) {
            pair.tcp->Stop();
            continue;
        }
        return pair;
    }
    throw std::runtime_error("game server pair: no port free for both TCP and UDP");
}

}  // namespace testkit
