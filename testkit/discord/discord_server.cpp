/*
 * Plays the Discord client's end of the local pipe, recording what a program sends and answering
 * its handshake. Start opens the pipe and runs Serve on a thread of its own, which accepts a
 * client, sends queued frames, and cuts incoming bytes into frames of a 4-byte opcode, a 4-byte
 * length and a payload, both numbers little-endian. Other threads reach it through the outbox and
 * the list of received frames, both under mutex_, and can wait on changed_ for new ones. Stop has
 * to join the thread before the pipe objects are deleted.
 */
#include "testkit/discord_server.h"

#include <chrono>

#include "platform/local_pipe.h"

namespace testkit {

// Used by the serving thread alone while it runs, so it needs no lock. The inbox keeps the bytes
// of a frame that has not fully arrived.
struct DiscordServer::Impl {
    platform::LocalPipeServer server;
    platform::LocalPipe client;
    std::string inbox;
};

namespace {

std::uint32_t ReadU32(const std::string& b, std::size_t at) {
    // The cast through unsigned char matters where char is signed: a byte such as 0xF0 would
    // otherwise be extended with ones and spoil the higher bytes.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void PutU32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

DiscordServer::DiscordServer(std::filesystem::path folder, int digit) : folder_(std::move(folder)), digit_(digit) {}

DiscordServer::~DiscordServer() { Stop(); }

bool DiscordServer::Start() {
    impl_ = new Impl;
    if (!impl_->server.Listen(folder_, "discord-ipc-" + std::to_string(digit_))) {
        delete impl_;
        impl_ = nullptr;
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

// The order is flag, join, delete, because the thread uses impl_ until it ends. A second call
// finds nothing to join and deletes a null pointer, so the destructor may follow an explicit Stop.
void DiscordServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    delete impl_;
    impl_ = nullptr;
}

void DiscordServer::SetAnswerHandshake(bool answer) { answer_ = answer; }

void DiscordServer::TrickleHandshakeAnswers(int count, int gap_ms) {
    // The gap is stored before the count, since a count above zero is what sets the serving thread
    // off.
    trickle_gap_ms_ = gap_ms;
    trickles_left_ = count;
}

// Announces a 60000-byte payload and then sends it one byte at a time, until a write fails or the
// server stops. It runs on the serving thread, so no other client or queued frame is handled
// meanwhile.
void DiscordServer::Trickle() {
    std::string header;
    PutU32(header, 1);
    PutU32(header, 60000);
    if (impl_->client.Write(header.data(), header.size()) != static_cast<long>(header.size())) return;
    while (!stop_) {
        if (impl_->client.Write("x", 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(trickle_gap_ms_.load()));
    }
    impl_->client.Close();
}

// Only queues the frame; Serve sends it once a client is connected. Replies with opcode 4 are what
// Pongs collects.
void DiscordServer::SendPing(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back({3, payload});
}

void DiscordServer::SendClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back({2, "{\"code\":1000,\"message\":\"closing\"}"});
}

bool DiscordServer::Send(int opcode, const std::string& payload) {
    std::string frame;
    PutU32(frame, static_cast<std::uint32_t>(opcode));
    PutU32(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    // One write may take only part of the frame, so the rest is offered again until all is sent or
    // a write fails.
    for (std::size_t done = 0; done < frame.size();) {
        const long n = impl_->client.Write(frame.data() + done, frame.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void DiscordServer::Serve() {
    while (!stop_) {
        // A new client replaces the old one, as the real client serves one connection at a time.
        if (impl_->server.Accept(impl_->client, impl_->client.is_open() ? 0 : 20)) {
            // Half a frame left by the previous client would shift every frame of the new one.
            impl_->inbox.clear();
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        if (!impl_->client.is_open()) continue;
        std::deque<DiscordFrame> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taking the whole queue at once keeps the lock free during the pipe writes, which may
            // be slow.
            out.swap(outbox_);
        }
        for (const auto& f : out) {
            Send(static_cast<int>(f.opcode), f.payload);
            if (f.opcode == 2) impl_->client.Close();
        }
        if (!impl_->client.is_open()) continue;

        char buffer[4096];
        const long n = impl_->client.Read(buffer, sizeof buffer, 20);
        // Zero means the other end has closed. A negative result falls through, and the loop
        // simply comes round again.
        if (n == 0) {
            impl_->client.Close();
            continue;
        }
        if (n > 0) impl_->inbox.append(buffer, static_cast<std::size_t>(n));
        while (impl_->inbox.size() >= 8) {
            const std::uint32_t opcode = ReadU32(impl_->inbox, 0);
            const std::uint32_t size = ReadU32(impl_->inbox, 4);
            // A length of 12 needs 20 bytes in the inbox; until then the partial frame stays for
            // the next read.
            if (impl_->inbox.size() < 8 + static_cast<std::size_t>(size)) break;
            DiscordFrame frame{opcode, impl_->inbox.substr(8, size)};
            impl_->inbox.erase(0, 8 + static_cast<std::size_t>(size));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before any answer goes out, so a handshake counts even when it is left
                // unanswered.
                frames_.push_back(std::move(frame));
                changed_.notify_all();
            }
            if (opcode == 0 && answer_ && trickles_left_.load() > 0) {
                --trickles_left_;
                Trickle();
                // Trickle has closed the client, so the rest of the inbox is of no use; the next
                // accept clears it.
                break;
            }
            if (opcode == 0 && answer_)
                Send(1, "{\"cmd\":\"DISPATCH\",\"data\":{\"v\":1},\"evt\":\"READY\",\"nonce\":null}");
        }
    }
    impl_->client.Close();
    impl_->server.Close();
}

std::vector<DiscordFrame> DiscordServer::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

namespace {
std::vector<std::string> PayloadsOf(const std::vector<DiscordFrame>& frames, std::uint32_t opcode) {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (f.opcode == opcode) out.push_back(f.payload);
    return out;
}
}  // namespace

// Every frame with opcode 1 counts, whatever command its payload holds.
std::vector<std::string> DiscordServer::Activities() const { return PayloadsOf(Received(), 1); }
std::vector<std::string> DiscordServer::Pongs() const { return PayloadsOf(Received(), 4); }
int DiscordServer::Handshakes() const { return static_cast<int>(PayloadsOf(Received(), 0).size()); }

int DiscordServer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

// Counts all frames since the server was created, across connections, not just those after the
// call. The predicate reads frames_ directly because Received would lock the mutex already held
// here.
bool DiscordServer::WaitForActivities(std::size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return PayloadsOf(frames_, 1).size() >= count; });
}

bool DiscordServer::WaitForPongs(std::size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return PayloadsOf(frames_, 4).size() >= count; });
}

}  // namespace testkit
