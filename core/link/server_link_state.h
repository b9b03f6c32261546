// The server link's state for one run, shared by the link's own files only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "link/server_link.h"
#include "link/tls_session.h"
#include "base/owned_socket.h"

namespace ServerLink::Detail {

// What the link thread has taken from the TLS stream but not yet used. One TLS read fetches up
// to a record's worth, so a run of small frames costs one call into TLS instead of two a frame.
// Only the link thread touches it; a new socket starts it empty.
struct ReceiveBuffer {
    static constexpr std::size_t kChunk = 65536;
    static constexpr std::size_t kDirectRead = 16384;  // the most one TLS record carries
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kChunk);
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t Available() const { return end - begin; }
    bool HoldsWholeFrame() const;
    void Clear() { begin = end = 0; }
    // Takes whatever application data is there without waiting; false with failed set on an
    // error of the stream.
    bool TryFill(Tls::Session& tls, bool& failed);
    // Exactly n bytes: first what is held, then from the stream.
    bool Read(Tls::Session& tls, std::uint8_t* destination, std::size_t n);
    // The same into `destination`, which is made n bytes long.
    bool ReadInto(Tls::Session& tls, std::vector<std::uint8_t>& destination, std::size_t n);
};

struct LinkState {
    // The socket is handed over under this lock: the owner takes it to close it, other threads
    // only shut it down while holding the lock, so a shut-down never meets a reused number.
    // Whatever is still held when the state goes is closed with it.
    std::mutex socket_lock;
    Net::OwnedSocket socket;
    // Declared after the socket, so that it is gone before the socket closes.
    Tls::Session tls;
    std::atomic<bool> handshake_limit{true};
    std::atomic<bool> tls_up{false};
    std::atomic<bool> running{false};
    std::atomic<bool> resumable{false};
    std::atomic<bool> broken{false};
    std::atomic<std::uint32_t> server_flags{0};
    std::mutex welcome_lock;
    WelcomeBody welcome;
    // The peer of the link's current run, set while Run lasts; null between runs.
    std::atomic<Peer*> peer{nullptr};
    ReceiveBuffer receive;
    // The certificate of the session being resumed, taken when its resume episode begins.
    std::mutex pin_lock;
    std::string session_pin;
};

LinkState& Link();

}  // namespace ServerLink::Detail
