// A game server double on 127.0.0.1: TLS 1.3 (optionally capped at TLS 1.2) with a certificate
// made at test time, speaking the frame format with its own small code (u32 length, category,
// sub-code, flags, body; zstd bodies through the library). Each accepted connection runs a
// script of steps; the double records every frame it read and how each connection ended.
//
// A step is any function of the connection, so a later double (handshake, files, queue,
// resume, datagrams) adds its own steps on top of GameConnection's primitives.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testkit/test_ca.h"

namespace testkit {

// The double's own frame code.
namespace game_wire {
std::uint16_t Id(std::uint8_t category, std::uint8_t sub_code);
std::vector<std::uint8_t> Frame(std::uint16_t id, std::span<const std::uint8_t> body, std::uint8_t flags = 0);
// u32 little-endian raw size, then one zstd frame (level 3).
std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> raw);
std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> body);  // empty on any error
std::vector<std::uint8_t> U32(std::uint32_t v);
}  // namespace game_wire

struct GameFrame {
    std::uint8_t category = 0;
    std::uint8_t sub_code = 0;
    std::uint8_t flags = 0;          // as on the wire
    std::vector<std::uint8_t> body;  // decompressed when flags bit 0 was set
    std::size_t wire_bytes = 0;      // the frame's length on the wire, length field included
    std::uint16_t id() const { return game_wire::Id(category, sub_code); }
};

class GameServer;

// One accepted client. Non-blocking underneath: every wait pumps both directions, so a step
// that sends a lot never deadlocks against a client that sends a lot too.
class GameConnection {
public:
    GameConnection(GameServer& server, std::intptr_t socket, void* ssl);
    ~GameConnection();
    GameConnection(const GameConnection&) = delete;
    GameConnection& operator=(const GameConnection&) = delete;

    // The next frame (recorded when `record`); false on close, error, stop or time-out.
    bool ReadFrame(GameFrame& out, int timeout_ms = 30000, bool record = true);
    bool WriteFrame(std::uint16_t id, std::span<const std::uint8_t> body, bool compress = false);
    bool WriteRaw(std::span<const std::uint8_t> bytes);
    // Exactly n bytes outside any frame.
    bool ReadRaw(std::vector<std::uint8_t>& out, std::size_t n, int timeout_ms = 30000);
    // Sends the frames while it reads `expect` frames from the client, in one loop.
    bool Exchange(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t expect, bool record,
                  int timeout_ms = 60000);
    // Sends one frame `count` times without holding them all in memory.
    bool Repeat(const std::vector<std::uint8_t>& frame, std::size_t count, int timeout_ms = 120000);
    // Sends every frame of `category` back as it came (id, flags and body byte for byte) and
    // passes over the others, counting all and recording none, until the client closes (true)
    // or the server stops.
    bool Echo(std::uint8_t category);
    // Reads nothing for ms (negative: until the server stops or the client goes away).
    void Silent(int ms);
    // Neither reads nor sends for ms (negative: until the server stops), so that even the
    // client's close goes unanswered.
    void Hold(int ms);
    // Reads until the client's close, recording "close_notify" when it sent one, then "eof".
    bool AwaitClose(int timeout_ms = 30000);
    void Close(bool close_notify);
    void Reset();

    std::string server_name() const { return server_name_; }
    GameServer& server() { return server_; }
    bool stopping() const;

private:
    enum class PumpResult { Progress, Idle, Closed, Failed };
    PumpResult Pump(int wait_ms);
    bool Flush(int timeout_ms);
    bool TakeFrame(GameFrame& out);

    GameServer& server_;
    std::intptr_t socket_;
    void* ssl_;
    std::string server_name_;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint8_t> in_;
    std::size_t in_offset_ = 0;
    std::vector<std::uint8_t> out_;
    std::size_t out_offset_ = 0;
    bool close_notify_seen_ = false;
    bool eof_seen_ = false;
    bool closed_ = false;
};

// A step returns false to end the connection's script early.
using GameStep = std::function<bool(GameConnection&)>;

namespace steps {
// The next frame must carry this id; a mismatch is recorded as a failure.
GameStep Expect(std::uint16_t id);
GameStep ExpectAny();
GameStep Send(std::uint16_t id, std::vector<std::uint8_t> body, bool compress = false);
GameStep SendRaw(std::vector<std::uint8_t> bytes);
GameStep Silent(int ms = -1);
GameStep Hold(int ms = -1);
GameStep AwaitClose();
GameStep Close(bool close_notify = true);
GameStep Reset();
// Sends the frames while reading `expect` frames (recorded when `record`).
GameStep Exchange(std::vector<std::vector<std::uint8_t>> frames, std::size_t expect, bool record = true);
GameStep Repeat(std::vector<std::uint8_t> frame, std::size_t count);
// Game traffic sent back to the client, for round trips and streams through a relay.
GameStep Echo(std::uint8_t category = 4);
}  // namespace steps

struct GameServerOptions {
    PemPair certificate;  // from TestCa::Issue
    bool tls12_only = false;
    enum class Mode {
        Serve,         // TLS handshake, then the script
        SilentAccept,  // accepts TCP and never answers: a handshake that hangs
        NeverAccept,   // a full accept queue: connects hang in SYN-SENT
    } mode = Mode::Serve;
    // 0: any free port. A fixed port lets a second server take over the address of a first one
    // that stopped (another certificate on reconnect).
    std::uint16_t port = 0;
};

class GameServer {
public:
    explicit GameServer(GameServerOptions options);
    ~GameServer();
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    // The script of the next connection that is accepted (in the order added). A connection
    // without a script of its own waits for the client's close.
    void AddConnection(std::vector<GameStep> script);
    std::uint16_t port() const { return port_; }
    // SHA-256 of the certificate's DER as 64 lower-case hex digits.
    std::string fingerprint() const { return fingerprint_; }
    void Stop();
    // Waits until `count` connections have run their scripts to the end.
    bool WaitConnectionsDone(std::size_t count, int timeout_ms = 30000);

    std::vector<GameFrame> Received() const;
    std::size_t ReceivedCount() const;
    std::uint64_t ReceivedBytes() const;
    // "accepted", "handshake failed", "sni:<name>", "close_notify", "eof", "closed", "reset", ...
    std::vector<std::string> Events() const;
    std::vector<std::string> Failures() const;
    std::size_t Accepted() const { return accepted_.load(); }

    // For steps and GameConnection.
    void Record(GameFrame frame);
    void CountFrame(std::size_t wire_bytes);
    void Event(const std::string& event);
    void Fail(const std::string& failure);
    bool stopping() const { return stopping_.load(); }

private:
    void AcceptLoop();
    void Serve(std::intptr_t socket);

    GameServerOptions options_;
    void* ctx_ = nullptr;
    std::intptr_t listener_ = -1;
    std::vector<std::intptr_t> fillers_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<std::size_t> received_count_{0};
    std::atomic<std::uint64_t> received_bytes_{0};
    mutable std::mutex mutex_;
    std::deque<std::vector<GameStep>> scripts_;
    std::vector<GameFrame> received_;
    std::vector<std::string> events_;
    std::vector<std::string> failures_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace testkit
