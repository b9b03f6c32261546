// One TLS 1.3 connection to the game server over a connected socket, accepted by its
// certificate's SHA-256 fingerprint alone (given, remembered, or trusted on first use).
//
// OpenSSL forbids using one connection from two threads at once, yet the link thread reads
// while any thread may write. So every SSL call runs under the connection lock, the socket is
// non-blocking, and the waiting for the socket is done outside the lock: a reader waiting for
// the server never holds up a writer, and a writer waiting for room never holds up the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "common/openssl_holders.h"
#include "base/net.h"

struct ssl_st;
struct ssl_ctx_st;

namespace Tls {

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Closes what the session held, then handshakes and judges the certificate. The handshake
    // waits in slices of at most 100 ms and gives up when the abort check says stop. With
    // `required` (a resume: the certificate of the session being resumed) the certificate must
    // be that one, and nothing is remembered; without it the given or remembered pin decides,
    // and a server met for the first time is trusted and remembered.
    bool Connect(Net::Socket socket, const std::string& server_key, std::string& error,
                 const std::string& required = {});
    // Exactly n bytes; false when not open, on abort, on an error or the end of the stream.
    bool Read(void* destination, std::size_t n);
    // At least one and at most `max` bytes, as soon as any are there; false as Read.
    bool ReadSome(void* destination, std::size_t max, std::size_t& got);
    // One attempt that never waits: true with bytes; false with failed clear when no
    // application data is there yet (a readable socket may carry only TLS records of its own,
    // such as the session tickets that follow a TLS 1.3 handshake).
    bool TryReadSome(void* destination, std::size_t max, std::size_t& got, bool& failed);
    // All n bytes, one writer at a time so that frames never interleave.
    bool Write(const void* bytes, std::size_t n);
    // True when data can be read now; false with failed clear on time-out.
    bool WaitReadable(int ms, bool& failed);
    // Sends close_notify when open and not failed; the peer's is not awaited.
    bool Shutdown();
    void Close();
    std::string PeerFingerprint();
    bool IsOpen();
    bool HasFailed() const { return failed_.load(); }

    // Polled while reads and the handshake wait; set by the server link to the session's end.
    void SetAbortCheck(std::function<bool()> check);
    // Bounds every wait of a read, a write, a close_notify and the handshake (0: none). The
    // socket is non-blocking, so the socket's own time-outs would not apply.
    void SetIoTimeout(int ms) { io_timeout_ms_.store(ms < 0 ? 0 : ms); }

private:
    enum class Want { Read, Write };
    // Waits outside the connection lock; false when the wait failed, ran out or was aborted.
    bool WaitFor(Want want, std::chrono::steady_clock::time_point deadline, bool abortable);
    std::chrono::steady_clock::time_point Deadline() const;
    void FreeLocked();

    std::mutex lock_;        // every SSL call and the fields below
    std::mutex write_lock_;  // one whole Write (or close_notify) at a time
    common::SslCtxPtr context_;
    common::SslPtr connection_;  // after the context: freed before it
    std::string fingerprint_;
    std::atomic<Net::Socket> socket_{Net::kInvalidSocket};
    std::atomic<bool> failed_{false};
    std::atomic<int> io_timeout_ms_{0};
    std::mutex abort_lock_;
    std::function<bool()> abort_check_;
};

std::string ComputePeerFingerprint(ssl_st* connection);
// Whether the sni option is sent: not empty, not "-", and not only digits and dots.
bool SniIsSent(const std::string& sni);

}  // namespace Tls
