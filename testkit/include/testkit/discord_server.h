// A Discord desktop client double: serves the IPC socket "discord-ipc-<digit>" in a folder of
// the test's own, answers the handshake, records every frame the client sends, and on request
// sends a ping (recording the pong that comes back) or a close. One client at a time; a new
// connection replaces the old one. Frames are a u32 little-endian opcode, a u32 little-endian
// length and the JSON payload, read and written here with code of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct DiscordFrame {
    std::uint32_t opcode = 0;
    std::string payload;
};

class DiscordServer {
public:
    DiscordServer(std::filesystem::path folder, int digit = 0);
    ~DiscordServer();
    DiscordServer(const DiscordServer&) = delete;
    DiscordServer& operator=(const DiscordServer&) = delete;

    bool Start();
    void Stop();

    // When false, handshakes are read but never answered.
    void SetAnswerHandshake(bool answer);
    // The next `count` handshakes are answered by a header that announces a long payload, then
    // that payload one byte each `gap_ms`, until the client goes away or the double stops.
    void TrickleHandshakeAnswers(int count, int gap_ms);

    // Sent to the connected client by the server's thread.
    void SendPing(const std::string& payload);
    // A close frame, then the connection is dropped.
    void SendClose();

    std::vector<DiscordFrame> Received() const;     // every frame, handshakes included
    std::vector<std::string> Activities() const;    // payloads of opcode 1 frames
    std::vector<std::string> Pongs() const;         // payloads of opcode 4 frames
    int Handshakes() const;
    int Connections() const;
    // Waits (at most timeout_ms) until `count` activity frames have arrived.
    bool WaitForActivities(std::size_t count, int timeout_ms) const;
    bool WaitForPongs(std::size_t count, int timeout_ms) const;

private:
    void Serve();
    bool Send(int opcode, const std::string& payload);
    void Trickle();
    struct Impl;

    std::filesystem::path folder_;
    int digit_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answer_{true};
    std::atomic<int> trickles_left_{0};
    std::atomic<int> trickle_gap_ms_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DiscordFrame> frames_;
    std::deque<DiscordFrame> outbox_;  // opcode 2 means: send close, then drop
    int connections_ = 0;
    Impl* impl_ = nullptr;
};

}  // namespace testkit
