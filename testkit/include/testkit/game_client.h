// The game's loopback client: what the game's client mod does on the launcher's two loopback
// channels. It reads the run's token from the user folder, connects, sends the token frame and
// then whatever a script says, and records every frame it receives. It misbehaves on request:
// a wrong or short token, silence, bytes trickled one by one, oversized frames, reconnecting.
//
// Frames are made and read with the client's own small code (u32 little-endian length,
// category, sub-code, flags, body), never the launcher's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace testkit {

namespace client_wire {
std::vector<std::uint8_t> Frame(std::uint8_t category, std::uint8_t sub_code, std::span<const std::uint8_t> body,
                                std::uint8_t flags = 0);
std::vector<std::uint8_t> Text(const std::string& text);
std::vector<std::uint8_t> U16(std::uint16_t v);
std::vector<std::uint8_t> U32(std::uint32_t v);
std::vector<std::uint8_t> U64(std::uint64_t v);
std::uint16_t LoadU16(const std::uint8_t* p);
std::uint32_t LoadU32(const std::uint8_t* p);
std::uint64_t LoadU64(const std::uint8_t* p);
// <user folder>/settings/korvat_loopback.token, or "" when it cannot be read.
std::string ReadTokenFile(const std::filesystem::path& user_folder);
}  // namespace client_wire

struct ClientFrame {
    std::uint8_t category = 0;
    std::uint8_t sub_code = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> body;
    std::string text() const { return std::string(body.begin(), body.end()); }
    // "7/20 25 bytes" and the like, for transcripts.
    std::string describe() const;
};

class LoopbackClient {
public:
    LoopbackClient() = default;
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Connects to 127.0.0.1:port, trying again until timeout_ms has passed.
    bool Connect(std::uint16_t port, int timeout_ms = 30000);
    bool SendRaw(std::span<const std::uint8_t> bytes);
    bool Send(std::uint8_t category, std::uint8_t sub_code, std::span<const std::uint8_t> body = {},
              std::uint8_t flags = 0);
    bool SendToken(const std::string& token);
    // One byte at a time, pause_ms apart; false as soon as a send fails.
    bool Trickle(std::span<const std::uint8_t> bytes, int pause_ms);

    // The next frame, or false on the launcher's close, an error or the time-out.
    bool Read(ClientFrame& out, int timeout_ms = 30000);
    // The next frame of this category and sub-code, skipping (and recording) others.
    bool ReadUntil(ClientFrame& out, std::uint8_t category, std::uint8_t sub_code, int timeout_ms = 30000);
    // True once the launcher closed the connection (frames read on the way are recorded).
    bool WaitClosed(int timeout_ms = 30000);
    void Close();
    bool connected() const { return socket_ != -1; }

    // Every frame read, in order.
    const std::vector<ClientFrame>& received() const { return received_; }
    std::string Transcript() const;

private:
    bool Fill(std::size_t want, int timeout_ms);

    std::intptr_t socket_ = -1;
    std::vector<std::uint8_t> in_;
    bool closed_by_peer_ = false;
    std::vector<ClientFrame> received_;
};

}  // namespace testkit
