/*
 * Speaks a framed protocol over loopback TCP from the client's side, and can also send raw or
 * slowly dripped bytes. Outgoing frames are built by client_wire::Frame; incoming bytes gather in
 * in_ through Fill, and Read cuts whole frames from its front and logs them in received_.
 * ReadUntil and WaitClosed repeat Read against a deadline of their own. Connect has to succeed
 * first, and Fill is where the peer's closing is noticed and remembered for WaitClosed.
 */
#include "testkit/game_client.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sockets.h"

namespace testkit {

namespace client_wire {

std::vector<std::uint8_t> Frame(std::uint8_t category, std::uint8_t sub_code, std::span<const std::uint8_t> body,
                                std::uint8_t flags) {
    // The length covers the three header bytes after it but not itself: a body of 5 bytes gives 8,
    // and the whole frame takes 12.
    const std::uint32_t length = static_cast<std::uint32_t>(body.size() + 3);
    std::vector<std::uint8_t> out = U32(length);
    out.push_back(category);
    out.push_back(sub_code);
    out.push_back(flags);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The bytes alone, with no terminator or length; the frame's own length marks the end.
std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> U16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

std::vector<std::uint8_t> U32(std::uint32_t v) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

std::vector<std::uint8_t> U64(std::uint64_t v) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

std::uint16_t LoadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t LoadU32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    // Goes from the highest byte down, so the bytes 1, 2, 0, 0 give 513.
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
std::uint64_t LoadU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Returns the first line without its newline, or an empty string if the file cannot be opened. In
// binary mode a carriage return before the newline stays in the token.
std::string ReadTokenFile(const std::filesystem::path& user_folder) {
    std::ifstream in(user_folder / "settings" / "korvat_loopback.token", std::ios::binary);
    std::string token;
    std::getline(in, token);
    return token;
}

}  // namespace client_wire

std::string ClientFrame::describe() const {
    return std::to_string(category) + "/" + std::to_string(sub_code) + " " + std::to_string(body.size()) + " bytes";
}

LoopbackClient::~LoopbackClient() { Close(); }

// Retries every 50 ms until the deadline, so the server may still be starting. At least one
// attempt is made even with a timeout of zero.
bool LoopbackClient::Connect(std::uint16_t port, int timeout_ms) {
    Close();
    platform::SocketsStartup();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto s = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        if (s != platform::kInvalidSocket && platform::Connect(s, platform::LoopbackV4(port))) {
            socket_ = s;
            // Bytes left from an earlier connection would be taken for the start of the new
            // stream. The received_ log is not cleared, so Transcript spans connections.
            in_.clear();
            closed_by_peer_ = false;
            return true;
        }
        // Each attempt opens a new socket, so the failed one has to be closed here or it would
        // leak.
        platform::CloseSocket(s);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool LoopbackClient::SendRaw(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const long n = platform::Send(socket_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool LoopbackClient::Send(std::uint8_t category, std::uint8_t sub_code, std::span<const std::uint8_t> body,
                          std::uint8_t flags) {
    return SendRaw(client_wire::Frame(category, sub_code, body, flags));
}

bool LoopbackClient::SendToken(const std::string& token) { return Send(7, 17, client_wire::Text(token)); }

// Each byte goes out in a send of its own, so the peer may have to put a frame together from many
// small reads.
bool LoopbackClient::Trickle(std::span<const std::uint8_t> bytes, int pause_ms) {
    for (std::uint8_t b : bytes) {
        if (platform::Send(socket_, &b, 1) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

// The wanted size is the total held in in_, not the number of new bytes. What arrived before a
// timeout stays there, so a later call carries on from it.
bool LoopbackClient::Fill(std::size_t want, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint8_t chunk[65536];
    while (in_.size() < want) {
        if (socket_ == -1 || closed_by_peer_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        int got = 0;
        // Waits at most 50 ms at a time, then checks the deadline again.
        const int rc = platform::PollOne(socket_, platform::kPollIn, static_cast<int>(std::min<long long>(left, 50)), &got);
        if (rc < 0) return false;
        if (rc == 0) continue;
        const long n = platform::Receive(socket_, chunk, sizeof chunk);
        // An orderly end and a receive error are treated alike: the peer counts as gone.
        if (n <= 0) {
            closed_by_peer_ = true;
            return false;
        }
        in_.insert(in_.end(), chunk, chunk + n);
    }
    return true;
}

bool LoopbackClient::Read(ClientFrame& out, int timeout_ms) {
    if (!Fill(4, timeout_ms)) return false;
    const std::uint32_t length = client_wire::LoadU32(in_.data());
    // A length below 3 cannot hold the category, sub-code and flags. Nothing is removed from in_
    // on failure, so a frame that is still arriving can be finished by the next call.
    if (length < 3 || !Fill(4 + length, timeout_ms)) return false;
    out.category = in_[4];
    out.sub_code = in_[5];
    out.flags = in_[6];
    // Four length bytes and three header bytes come before the body. With a length of 8 the body
    // is bytes 7 to 11, and 12 bytes are then removed.
    out.body.assign(in_.begin() + 7, in_.begin() + 4 + length);
    in_.erase(in_.begin(), in_.begin() + 4 + length);
    received_.push_back(out);
    return true;
}

// Frames that do not match are skipped but remain in received_. On failure, out may hold the last
// one skipped.
bool LoopbackClient::ReadUntil(ClientFrame& out, std::uint8_t category, std::uint8_t sub_code, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !Read(out, static_cast<int>(left))) return false;
        if (out.category == category && out.sub_code == sub_code) return true;
    }
}

bool LoopbackClient::WaitClosed(int timeout_ms) {
    ClientFrame frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_by_peer_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // The result is ignored because frames still on their way only need to be drained; the
        // loop watches the flag that Fill sets.
        Read(frame, static_cast<int>(left));
        if (socket_ == -1) return false;
    }
    return true;
}

// The value -1 marks a closed socket and makes a second call harmless. Buffered bytes and the
// frame log are kept.
void LoopbackClient::Close() {
    if (socket_ == -1) return;
    platform::ShutdownSocket(socket_, platform::ShutdownHow::Both);
    platform::CloseSocket(socket_);
    socket_ = -1;
}

std::string LoopbackClient::Transcript() const {
    std::ostringstream out;
    for (const auto& frame : received_) out << frame.describe() << "\n";
    return out.str();
}

}  // namespace testkit
