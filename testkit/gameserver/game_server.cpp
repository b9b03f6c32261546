/*
 * Runs a TLS server on loopback whose connections follow scripts set up by a test. An accept
 * thread starts one thread per connection, which completes the TLS handshake, takes the oldest
 * queued script and runs its steps until one returns false or all are done. The sockets are
 * non-blocking: Pump moves application data between TLS and the two byte buffers, and the frame
 * readers and writers loop around it until a deadline or the stop flag. Scripts must be queued
 * before their client connects, because a connection that finds none just waits for the close.
 * Frames, events and failures from all connections gather under one mutex, so a test can read them
 * while traffic runs.
 */
#include "testkit/game_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/sockets.h"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;
// The longest single wait in most loops here, and so roughly how late they notice the stop flag.
constexpr int kSliceMs = 20;
constexpr std::size_t kReadChunk = 65536;

SSL* Ssl(void* p) { return static_cast<SSL*>(p); }

bool Expired(Clock::time_point deadline) { return Clock::now() >= deadline; }
// A negative time means no deadline, since the clock never reaches max(). A time of 0 has expired
// by the next check.
Clock::time_point After(int ms) { return ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms); }

// How long one pump may wait for the socket: a slice, but never past the deadline, so that a
// short time-out is kept to the millisecond rather than rounded up to a whole slice.
int SliceUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return kSliceMs;
    // Rounding up avoids a burst of zero waits in the last fraction of a millisecond: 7.2 ms left
    // gives 8, 500 ms gives 20, and a deadline already past gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
}

// Two lower-case digits per byte, high half first, so 0xA3 becomes "a3".
std::string HexOf(const unsigned char* data, unsigned int n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

// ---- connection -------------------------------------------------------------------------

GameConnection::GameConnection(GameServer& server, std::intptr_t socket, void* ssl)
    : server_(server), socket_(socket), ssl_(ssl) {
    // The name is null when the client sent no SNI, and server_name_ then stays empty.
    if (const char* name = SSL_get_servername(Ssl(ssl_), TLSEXT_NAMETYPE_host_name)) server_name_ = name;
}

// SSL_set_fd leaves the socket in the caller's hands, so freeing the SSL object does not close it
// and it is closed here separately.
GameConnection::~GameConnection() {
    if (ssl_) SSL_free(Ssl(ssl_));
    platform::CloseSocket(socket_);
}

bool GameConnection::stopping() const { return server_.stopping(); }

// One round of traffic: at most one TLS write and one TLS read, then a wait of up to wait_ms if
// neither moved anything. Callers loop and check their own deadline between rounds. Sending and
// receiving share the round, so a caller that only wants to write still collects incoming bytes in
// in_.
GameConnection::PumpResult GameConnection::Pump(int wait_ms) {
    if (closed_) return PumpResult::Closed;
    bool progress = false;
    if (out_offset_ < out_.size()) {
        // SSL_get_error also looks at the thread's OpenSSL error queue, so a stale entry would
        // make a plain "try again" look like a failure.
        ERR_clear_error();
        std::size_t n = 0;
        if (SSL_write_ex(Ssl(ssl_), out_.data() + out_offset_, out_.size() - out_offset_, &n) == 1) {
            out_offset_ += n;
            progress = true;
            if (out_offset_ == out_.size()) {
                out_.clear();
                out_offset_ = 0;
            } else if (out_offset_ > (1u << 20) && out_offset_ * 2 > out_.size()) {
                // The sent part is cut off only when it is over 1 MiB and more than half the
                // buffer, so a large backlog is not shifted after every small write. With 3 MiB
                // queued that happens once more than 1.5 MiB has gone out.
                out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_offset_));
                out_offset_ = 0;
            }
        } else {
            const int why = SSL_get_error(Ssl(ssl_), 0);
            // Wanting to read or write only means the socket is not ready; the same bytes are
            // offered again in the next round.
            if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) {
                server_.Event("write failed");
                closed_ = true;
                return PumpResult::Failed;
            }
        }
    }
    // Consumed bytes are dropped once they outnumber the unread ones, so a move copies less than
    // it frees. This shifts in_, so no pointer into it may be kept across a Pump.
    if (in_offset_ > 0 && in_offset_ * 2 > in_.size()) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_offset_));
        in_offset_ = 0;
    }
    chunk_.resize(kReadChunk);
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(Ssl(ssl_), chunk_.data(), chunk_.size(), &n);
    if (rc == 1) {
        in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
        progress = true;
    } else {
        const int why = SSL_get_error(Ssl(ssl_), rc);
        // No TLS data can follow a close_notify, so the socket is now read directly for up to 5
        // seconds and whatever arrives is thrown away. Only a real end of stream sets eof_seen_,
        // which AwaitClose reports.
        if (why == SSL_ERROR_ZERO_RETURN) {
            close_notify_seen_ = true;
            server_.Event("close_notify");
            // The TCP close that follows the close_notify.
            char byte[256];
            const auto deadline = After(5000);
            while (!Expired(deadline) && !stopping()) {
                if (platform::PollOne(socket_, platform::kPollIn, kSliceMs) <= 0) continue;
                const long got = platform::Receive(socket_, byte, sizeof byte);
                if (got == 0) {
                    eof_seen_ = true;
                    server_.Event("eof");
                    break;
                }
                // Would-block after a poll is merely an early wake-up, and the loop polls again.
                if (got < 0 && platform::LastSocketError() != platform::sockerr::kWouldBlock) {
                    server_.Event("read failed");
                    break;
                }
            }
            closed_ = true;
            return PumpResult::Closed;
        }
        if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
            const unsigned long error = ERR_peek_error();
            ERR_clear_error();
            // OpenSSL reports a TCP close without a close_notify under this reason. It counts as
            // an end of stream, while a reset or a TLS error is logged as a failed read and leaves
            // eof_seen_ unset.
            if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                eof_seen_ = true;
                server_.Event("eof");
            } else {
                server_.Event("read failed");
            }
            closed_ = true;
            return PumpResult::Closed;
        }
    }
    // More may be ready right away, so the caller gets another round without waiting.
    if (progress) return PumpResult::Progress;
    if (wait_ms > 0) {
        // Writability is asked for only while output is pending. An idle socket is nearly always
        // writable, and the poll would return at once and spin.
        const int want = platform::kPollIn | (out_offset_ < out_.size() ? platform::kPollOut : 0);
        platform::PollOne(socket_, want, wait_ms);
    }
    return PumpResult::Idle;
}

// Takes one frame from the bytes already buffered, without touching the socket. Four bytes give
// the length, low byte first, counting everything after them: category, sub code, flags and body.
// 05 00 00 00 01 02 00 AA BB has length 5, a body of 2 bytes and 9 bytes on the wire. An
// incomplete frame returns false and consumes nothing.
bool GameConnection::TakeFrame(GameFrame& out) {
    const std::size_t have = in_.size() - in_offset_;
    if (have < 4) return false;
    const std::uint8_t* p = in_.data() + in_offset_;
    const std::uint32_t length = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                 static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    // The 4ull makes the sum 64 bits wide, so a length close to 2^32 cannot wrap round and pass as
    // already received.
    if (have < 4ull + length) return false;
    out = GameFrame{};
    out.wire_bytes = 4ull + length;
    if (length >= 3) {
        out.category = p[4];
        out.sub_code = p[5];
        out.flags = p[6];
        std::span<const std::uint8_t> body(p + 7, length - 3);
        // Bit 0 of the flags marks a compressed body. One that yields no bytes is noted as a
        // failure, but the frame is still handed out.
        if (out.flags & 1) {
            out.body = game_wire::Decompress(body);
            if (out.body.empty()) server_.Fail("a compressed body that does not decode");
        } else {
            out.body.assign(body.begin(), body.end());
        }
    } else {
        // Too short for category, sub code and flags. The frame is still consumed and returned
        // with its default fields, which keeps the stream aligned for the next one.
        server_.Fail("a frame of " + std::to_string(length) + " bytes");
    }
    in_offset_ += 4ull + length;
    return true;
}

// Buffered frames come first, so several frames that arrived in one read are handed out by later
// calls without another read. A negative time-out waits until the connection ends or the server
// stops. False does not tell a time-out from a close or a stop.
bool GameConnection::ReadFrame(GameFrame& out, int timeout_ms, bool record) {
    const auto deadline = After(timeout_ms);
    for (;;) {
        if (TakeFrame(out)) {
            server_.CountFrame(out.wire_bytes);
            if (record) server_.Record(out);
            return true;
        }
        if (stopping()) return false;
        // At least one pump even with a time-out of 0, so that a frame the socket already holds
        // is taken without waiting.
        const auto r = Pump(SliceUntil(deadline));
        if (r == PumpResult::Closed || r == PumpResult::Failed) return TakeFrame(out);
        // The deadline counts only after a round that moved nothing, so a frame whose bytes are
        // still streaming in is read to its end even with a time-out of 0.
        if (r == PumpResult::Idle && Expired(deadline)) return false;
    }
}

// Pump reads as well while this waits, so a client that is itself busy sending cannot lock both
// sides up with full socket buffers.
bool GameConnection::Flush(int timeout_ms) {
    const auto deadline = After(timeout_ms);
    while (out_offset_ < out_.size()) {
        if (stopping() || Expired(deadline)) return false;
        const auto r = Pump(kSliceMs);
        if (r == PumpResult::Closed || r == PumpResult::Failed) return false;
    }
    return true;
}

// The bytes go behind anything still unsent. After a false return the unsent rest stays in out_
// and goes first in later rounds.
bool GameConnection::WriteRaw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return Flush(30000);
}

bool GameConnection::WriteFrame(std::uint16_t id, std::span<const std::uint8_t> body, bool compress) {
    if (compress) {
        const auto packed = game_wire::Compress(body);
        return WriteRaw(game_wire::Frame(id, packed, 1));
    }
    return WriteRaw(game_wire::Frame(id, body, 0));
}

// Takes n bytes regardless of frame borders, from the same buffer the frame readers use; the next
// frame is parsed from the byte after them. On failure nothing is consumed.
bool GameConnection::ReadRaw(std::vector<std::uint8_t>& out, std::size_t n, int timeout_ms) {
    const auto deadline = After(timeout_ms);
    while (in_.size() - in_offset_ < n) {
        if (stopping() || Expired(deadline)) return false;
        const auto r = Pump(kSliceMs);
        if ((r == PumpResult::Closed || r == PumpResult::Failed) && in_.size() - in_offset_ < n) return false;
    }
    out.assign(in_.begin() + static_cast<std::ptrdiff_t>(in_offset_),
               in_.begin() + static_cast<std::ptrdiff_t>(in_offset_ + n));
    in_offset_ += n;
    return true;
}

// Queues all frames at once and reads replies while they go out, so neither direction waits for
// the other. Success needs both expect frames read and the output fully sent. Frames beyond expect
// stay buffered for the next reader.
bool GameConnection::Exchange(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t expect, bool record,
                              int timeout_ms) {
    for (const auto& f : frames) out_.insert(out_.end(), f.begin(), f.end());
    const auto deadline = After(timeout_ms);
    std::size_t got = 0;
    GameFrame frame;
    while (got < expect || out_offset_ < out_.size()) {
        while (got < expect && TakeFrame(frame)) {
            server_.CountFrame(frame.wire_bytes);
            if (record) server_.Record(std::move(frame));
            ++got;
        }
        // The inner loop may just have met both conditions, and another round could only wait for
        // data nobody needs.
        if (got >= expect && out_offset_ >= out_.size()) break;
        if (stopping() || Expired(deadline)) return false;
        const auto r = Pump(kSliceMs);
        if (r == PumpResult::Closed || r == PumpResult::Failed) {
            while (got < expect && TakeFrame(frame)) ++got;
            return got >= expect && out_offset_ >= out_.size();
        }
    }
    return true;
}

// Sends ready-made wire bytes count times but tops the queue up only while it holds less than 1
// MiB, so memory does not grow with count. A frame of 1024 bytes is queued 1024 times before the
// first round, then refilled as bytes leave.
bool GameConnection::Repeat(const std::vector<std::uint8_t>& frame, std::size_t count, int timeout_ms) {
    const auto deadline = After(timeout_ms);
    std::size_t queued = 0;
    while (queued < count || out_offset_ < out_.size()) {
        while (queued < count && out_.size() - out_offset_ < (1u << 20)) {
            out_.insert(out_.end(), frame.begin(), frame.end());
            ++queued;
        }
        if (stopping() || Expired(deadline)) return false;
        const auto r = Pump(kSliceMs);
        if (r == PumpResult::Closed || r == PumpResult::Failed) return false;
    }
    return true;
}

// Sends back frames of one category until the client closes, which counts as success. Other frames
// are counted and dropped, and none are recorded. The copies leave with the following rounds.
bool GameConnection::Echo(std::uint8_t category) {
    for (;;) {
        // Whole frames are copied out as they stand; a compressed body goes back compressed.
        for (;;) {
            const std::size_t have = in_.size() - in_offset_;
            if (have < 4) break;
            const std::uint8_t* p = in_.data() + in_offset_;
            const std::uint32_t length = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
            if (have < 4ull + length) break;
            // The length check comes first because a shorter frame may have no category byte of
            // its own. The pointer stays valid, since only out_ grows here and in_ is not shifted
            // until the next Pump.
            if (length >= 3 && p[4] == category) out_.insert(out_.end(), p, p + 4 + length);
            server_.CountFrame(4ull + length);
            in_offset_ += 4ull + length;
        }
        if (stopping()) return false;
        const auto r = Pump(kSliceMs);
        if (r == PumpResult::Closed) return true;
        if (r == PumpResult::Failed) return false;
    }
}

// Sends nothing new but keeps pumping: incoming data collects in in_ unparsed, and a close by the
// client ends the wait early.
void GameConnection::Silent(int ms) {
    const auto deadline = After(ms);
    while (!stopping() && !Expired(deadline) && !closed_) Pump(SliceUntil(deadline));
}

// Unlike Silent, this leaves the socket alone. Incoming data stays with the system until its
// buffers fill and the client's writes stall, and a close goes unnoticed. A negative time holds
// until the server stops.
void GameConnection::Hold(int ms) {
    const auto deadline = After(ms);
    while (!stopping() && !Expired(deadline)) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
}

// True only if the client's end of stream was seen; a connection that broke with a read error
// gives false. Data arriving meanwhile is buffered but not parsed.
bool GameConnection::AwaitClose(int timeout_ms) {
    const auto deadline = After(timeout_ms);
    while (!closed_) {
        if (stopping() || Expired(deadline)) return false;
        Pump(kSliceMs);
    }
    return eof_seen_;
}

void GameConnection::Close(bool close_notify) {
    if (closed_) return;
    if (close_notify) {
        // Up to 100 tries with waits of 20 ms, so about two seconds at most for a socket that
        // takes no data.
        for (int i = 0; i < 100; ++i) {
            ERR_clear_error();
            const int rc = SSL_shutdown(Ssl(ssl_));
            // A result of 0 means our close_notify is out and the client's has not come yet, which
            // is enough here.
            if (rc >= 0) break;
            const int why = SSL_get_error(Ssl(ssl_), rc);
            if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) break;
            platform::PollOne(socket_, platform::kPollOut, kSliceMs);
        }
    }
    // Only the sending side is shut, so the client sees the end of the stream while its own data
    // can still be read below.
    platform::ShutdownSocket(socket_, platform::ShutdownHow::Send);
    server_.Event(close_notify ? "closed with close_notify" : "closed without close_notify");
    // Reading on until the client closes keeps unread bytes from turning the close into a reset.
    const auto deadline = After(5000);
    char buffer[4096];
    while (!stopping() && !Expired(deadline)) {
        if (platform::PollOne(socket_, platform::kPollIn, kSliceMs) <= 0) continue;
        const long n = platform::Receive(socket_, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && platform::LastSocketError() != platform::sockerr::kWouldBlock)) break;
    }
    closed_ = true;
}

// The abortive setting has to come before the close, which then drops unsent data and sends a TCP
// reset instead of a normal end.
void GameConnection::Reset() {
    platform::SetAbortiveClose(socket_);
    platform::CloseSocket(socket_);
    // Keeps the destructor from closing the old handle number a second time, when the system may
    // have given it to another socket.
    socket_ = platform::kInvalidSocket;
    server_.Event("reset");
    closed_ = true;
}

// ---- steps ------------------------------------------------------------------------------

namespace steps {

// Both failures are noted with the server before the script ends. A time-out is worded as an ended
// connection, since ReadFrame returns false for both.
GameStep Expect(std::uint16_t id) {
    return [id](GameConnection& c) {
        GameFrame frame;
        if (!c.ReadFrame(frame)) {
            c.server().Fail("expected packet " + std::to_string(id) + ", the connection ended");
            return false;
        }
        if (frame.id() != id) {
            c.server().Fail("expected packet " + std::to_string(id) + ", got " + std::to_string(frame.id()));
            return false;
        }
        return true;
    };
}

// Takes a frame with any id; if none comes the script ends without a failure being noted.
GameStep ExpectAny() {
    return [](GameConnection& c) {
        GameFrame frame;
        return c.ReadFrame(frame);
    };
}

// The body is stored in the step and framed when the step runs. A failed write ends the script but
// adds no failure of its own.
GameStep Send(std::uint16_t id, std::vector<std::uint8_t> body, bool compress) {
    return [id, body = std::move(body), compress](GameConnection& c) { return c.WriteFrame(id, body, compress); };
}

GameStep SendRaw(std::vector<std::uint8_t> bytes) {
    return [bytes = std::move(bytes)](GameConnection& c) { return c.WriteRaw(bytes); };
}

GameStep Silent(int ms) {
    return [ms](GameConnection& c) {
        c.Silent(ms);
        return true;
    };
}

GameStep Hold(int ms) {
    return [ms](GameConnection& c) {
        c.Hold(ms);
        return true;
    };
}

GameStep AwaitClose() {
    return [](GameConnection& c) { return c.AwaitClose(); };
}

// Returning false ends the script after the close, so later steps and the final wait for the
// client are skipped. It is not counted as a failure.
GameStep Close(bool close_notify) {
    return [close_notify](GameConnection& c) {
        c.Close(close_notify);
        return false;
    };
}

GameStep Reset() {
    return [](GameConnection& c) {
        c.Reset();
        return false;
    };
}

GameStep Exchange(std::vector<std::vector<std::uint8_t>> frames, std::size_t expect, bool record) {
    return [frames = std::move(frames), expect, record](GameConnection& c) {
        if (c.Exchange(frames, expect, record)) return true;
        c.server().Fail("the exchange did not complete");
        return false;
    };
}

GameStep Repeat(std::vector<std::uint8_t> frame, std::size_t count) {
    return [frame = std::move(frame), count](GameConnection& c) {
        if (c.Repeat(frame, count)) return true;
        c.server().Fail("the repeated frames were not all sent");
        return false;
    };
}

// Gives true once the client has closed, so any step placed after it meets a closed connection.
GameStep Echo(std::uint8_t category) {
    return [category](GameConnection& c) { return c.Echo(category); };
}

}  // namespace steps

// ---- server -----------------------------------------------------------------------------

GameServer::GameServer(GameServerOptions options) : options_(std::move(options)) {
    platform::SocketsStartup();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("game server: no TLS context");
    ctx_ = ctx;
    // With tls12_only both limits are set and nothing but TLS 1.2 is agreed; otherwise 1.3 is the
    // minimum.
    SSL_CTX_set_min_proto_version(ctx, options_.tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
    if (options_.tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // Partial writes let Pump return after part of a large buffer and read in between. The moving
    // buffer is needed because out_ can grow and be reallocated between a blocked write and its
    // retry, which OpenSSL would otherwise reject.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole bursts of records a read: a peer that reads each record with two small reads is
    // slower than the launcher it serves, and a benchmark of the launcher's sends would measure it.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);

    BIO* cert_bio = BIO_new_mem_buf(options_.certificate.cert.data(), static_cast<int>(options_.certificate.cert.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(options_.certificate.key.data(), static_cast<int>(options_.certificate.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The context takes its own references, so the certificate and key are freed below whether or
    // not this worked.
    const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    if (cert) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // SHA-256 over the DER form of the certificate, in lower-case hex.
        if (X509_digest(cert, EVP_sha256(), digest, &n) == 1) fingerprint_ = HexOf(digest, n);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("game server: the certificate or key does not load");

    listener_ = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    const bool never = options_.mode == GameServerOptions::Mode::NeverAccept;
    // A fixed port may still have old connections lingering from an earlier run; with port 0 the
    // system picks a free one.
    if (listener_ != platform::kInvalidSocket && options_.port != 0) platform::SetReuseAddress(listener_);
    if (listener_ == platform::kInvalidSocket || !platform::Bind(listener_, platform::LoopbackV4(options_.port)) ||
        !platform::Listen(listener_, never ? 0 : -1))
        throw std::runtime_error("game server: cannot listen on 127.0.0.1");
    // Reads the port back, since with port 0 it is known only after the bind.
    platform::SocketAddress local;
    platform::LocalAddress(listener_, local);
    port_ = local.port();
    if (never) {
        // The accept queue of a backlog-0 listener holds one connection; once it is full, the
        // system drops further SYNs, so a client's connect waits as towards a silent address.
        for (int i = 0; i < 2; ++i) {
            auto filler = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
            // Non-blocking, because a connect that the full queue leaves unanswered would
            // otherwise hold up the constructor.
            platform::SetNonBlocking(filler, true);
            platform::Connect(filler, platform::LoopbackV4(port_));
            fillers_.push_back(filler);
        }
        return;
    }
    // Started last, when the context and the listener it uses are ready.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

GameServer::~GameServer() { Stop(); }

// The exchange lets one caller do the work, so the destructor can follow an explicit Stop. The
// accept thread is joined first because it is the one that adds to threads_; after that the list
// no longer changes. The context is freed only when no connection thread can use it.
void GameServer::Stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    // Done without the mutex: connection threads lock it to log events and frames, and joining
    // them while holding it would deadlock.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    for (auto f : fillers_) platform::CloseSocket(f);
    platform::CloseSocket(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Scripts are handed out in the order they were added, one to each connection that completes its
// TLS handshake.
void GameServer::AddConnection(std::vector<GameStep> script) {
    std::lock_guard<std::mutex> guard(mutex_);
    scripts_.push_back(std::move(script));
}

void GameServer::AcceptLoop() {
    while (!stopping_) {
        // Polling in slices instead of blocking in accept lets the loop see the stop flag.
        if (platform::PollOne(listener_, platform::kPollIn, kSliceMs) <= 0) continue;
        const auto s = platform::Accept(listener_, nullptr);
        if (s == platform::kInvalidSocket) continue;
        accepted_++;
        Event("accepted");
        // Taken only after Event, which locks the same non-recursive mutex and would otherwise
        // deadlock.
        std::lock_guard<std::mutex> guard(mutex_);
        threads_.emplace_back([this, s] { Serve(s); });
    }
}

// Runs one connection from accept to close on its own thread. Until the GameConnection exists,
// each early return closes the socket itself. Every way out counts the connection as done.
void GameServer::Serve(std::intptr_t s) {
    try {
        platform::SetNonBlocking(s, true);
        platform::SetNoDelay(s);
        // The TCP connect succeeds but the client's TLS greeting is never answered. Its bytes are
        // read and dropped only to notice when it closes.
        if (options_.mode == GameServerOptions::Mode::SilentAccept) {
            while (!stopping_) {
                // Holds the connection open and answers nothing, until the client gives up.
                if (platform::PollOne(s, platform::kPollIn, kSliceMs) <= 0) continue;
                char buffer[4096];
                const long n = platform::Receive(s, buffer, sizeof buffer);
                if (n == 0 || (n < 0 && platform::LastSocketError() != platform::sockerr::kWouldBlock)) {
                    Event("client gave up");
                    break;
                }
            }
            platform::CloseSocket(s);
            done_++;
            return;
        }
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, static_cast<int>(s));
        // The handshake gets 10 seconds in all, retried whenever the socket is ready in the
        // direction OpenSSL asks for.
        const auto deadline = After(10000);
        bool up = false;
        while (!stopping_ && !Expired(deadline)) {
            ERR_clear_error();
            const int rc = SSL_accept(ssl);
            if (rc == 1) {
                up = true;
                break;
            }
            const int why = SSL_get_error(ssl, rc);
            if (why == SSL_ERROR_WANT_READ)
                platform::PollOne(s, platform::kPollIn, kSliceMs);
            else if (why == SSL_ERROR_WANT_WRITE)
                platform::PollOne(s, platform::kPollOut, kSliceMs);
            else
                break;
        }
        // A client that turns the certificate down ends up here. That is logged as an event and
        // not a failure.
        if (!up) {
            ERR_clear_error();
            Event("handshake failed");
            SSL_free(ssl);
            platform::CloseSocket(s);
            done_++;
            return;
        }
        // Taken only now, so a failed handshake uses up no script and the next connection gets it.
        std::vector<GameStep> script;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!scripts_.empty()) {
                script = std::move(scripts_.front());
                scripts_.pop_front();
            }
        }
        // From here the connection owns the socket and the SSL object and releases both when it
        // leaves the try block.
        GameConnection connection(*this, s, ssl);
        Event(connection.server_name().empty() ? "no sni" : "sni:" + connection.server_name());
        bool completed = true;
        for (auto& step : script) {
            if (!step(connection)) {
                completed = false;
                break;
            }
        }
        // A script that ran to its end waits without limit for the client to close, or until the
        // server stops.
        if (completed) connection.AwaitClose(-1);
    } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole process, so it becomes
        // a recorded failure.
        Fail(std::string("the connection failed: ") + e.what());
    } catch (...) {
        Fail("the connection failed");
    }
    // The connection has already been destroyed here, so a test that sees the count knows its
    // socket is closed.
    done_++;
}

// The count is the total since the server started, not the number of further connections, and
// failed handshakes are included.
bool GameServer::WaitConnectionsDone(std::size_t count, int timeout_ms) {
    const auto deadline = After(timeout_ms);
    while (done_.load() < count) {
        if (Expired(deadline)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    return true;
}

// With several connections open, their frames are mixed in the order they got the lock.
void GameServer::Record(GameFrame frame) {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(std::move(frame));
}

// Two separate counters updated without the mutex, which keeps counting cheap in bulk runs. A
// reader may briefly see the frame counted before its bytes.
void GameServer::CountFrame(std::size_t wire_bytes) {
    received_count_++;
    received_bytes_ += wire_bytes;
}

void GameServer::Event(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
}

void GameServer::Fail(const std::string& failure) {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_.push_back(failure);
}

// Returns a copy made under the lock, so the caller's list stays as it was while connections go on
// recording.
std::vector<GameFrame> GameServer::Received() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

std::size_t GameServer::ReceivedCount() const { return received_count_.load(); }
std::uint64_t GameServer::ReceivedBytes() const { return received_bytes_.load(); }

std::vector<std::string> GameServer::Events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
}

std::vector<std::string> GameServer::Failures() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return failures_;
}

}  // namespace testkit
