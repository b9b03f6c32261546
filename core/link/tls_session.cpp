/*
 * Runs a TLS connection that one thread reads while others write, without a thread ever sleeping
 * inside OpenSSL. Connect builds and checks the connection in local variables and publishes it
 * under lock_ as its last step; until then reads and writes find nothing open. Afterwards each
 * transfer tries an SSL call under lock_, and when OpenSSL asks for the socket it releases the
 * lock, waits in WaitFor and tries again. Writers take write_lock_ before lock_, and that order
 * must be kept. A broken stream sets failed_, which stays set until the next successful Connect.
 */
#include "link/tls_session.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <utility>

#include "common/openssl_holders.h"
#include "base/fingerprint.h"
#include "link/known_servers.h"
#include "link/tls_error.h"
#include "base/log.h"
#include "base/options.h"
#include "base/session_state.h"
#include "base/text.h"
#include "base/timings.h"

namespace Tls {
namespace {

using Clock = std::chrono::steady_clock;

// With read-ahead on, one system call can fetch many records: 262144 bytes hold fifteen full ones
// of 16384 payload bytes, as headers and tags take room too.
constexpr int kReadBufferLength = 262144;

int Fd(Net::Socket s) { return static_cast<int>(s); }

// SSL_get_error needs an empty error queue to tell a wait from a failure. Another OpenSSL user
// of this thread may have left an error behind; clearing the queue costs far more than looking
// at it, so it is cleared only when something is there.
void ClearStaleErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// A name of digits and dots only is taken for an IPv4 address, which the TLS server name extension
// does not allow; one other character is enough for the name to be sent.
bool SniIsSent(const std::string& sni) {
    if (sni.empty() || sni == "-") return false;
    return std::any_of(sni.begin(), sni.end(), [](char c) { return !(c == '.' || (c >= '0' && c <= '9')); });
}

// Hashes the whole encoded certificate, not just its key, so a renewed certificate gets a new
// fingerprint even when the key stays. The 32 digest bytes become 64 lower-case hex digits, the
// form Connect compares as plain strings. An empty result means no certificate or a failed digest.
std::string ComputePeerFingerprint(ssl_st* connection) {
    const common::X509Ptr certificate(SSL_get1_peer_certificate(connection));
    if (!certificate) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string out;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) == 1) out = HexLower(digest, length);
    return out;
}

Session::~Session() { Close(); }

// The check is called with abort_lock_ held, so it must not call back into this method, and once
// this method returns the previous check is no longer running. An empty function switches aborting
// off.
void Session::SetAbortCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> guard(abort_lock_);
    abort_check_ = std::move(check);
}

// Without a time-out the deadline is the clock's last point, which WaitFor never reaches; it then
// ends only on readiness, a failed wait or an abort.
Clock::time_point Session::Deadline() const {
    const int ms = io_timeout_ms_.load();
    return ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
}

// The caller must not hold lock_, or the other direction would stand still for the whole wait. The
// abort check is asked before each slice, so a stop is noticed after one slice at the latest, even
// when the deadline is far away.
bool Session::WaitFor(Want want, Clock::time_point deadline, bool abortable) {
    const Net::Socket s = socket_.load();
    const int slice = std::max(1, Core::GetTimings().poll_slice_ms.get());
    for (;;) {
        if (abortable) {
            std::lock_guard<std::mutex> guard(abort_lock_);
            if (abort_check_ && abort_check_()) return false;
        }
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The division to milliseconds rounds down: with 0.4 ms left, left is 0 and a wait of 0
        // would spin until the deadline. Adding 1 makes it a real wait of 1 ms.
        const int wait = static_cast<int>(std::min<long long>(left + 1, slice));
        const int rc = want == Want::Read ? Net::WaitReadable(s, wait) : Net::WaitWritable(s, wait);
        if (rc < 0) return false;
        if (rc > 0) return true;
    }
}

// The caller holds lock_. The socket is only forgotten here, not closed: SSL_set_fd leaves its
// ownership with whoever opened it. failed_ is left alone, so HasFailed still answers after a
// close.
void Session::FreeLocked() {
    connection_.reset();
    context_.reset();
    fingerprint_.clear();
    socket_.store(Net::kInvalidSocket);
}

void Session::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    FreeLocked();
}

bool Session::IsOpen() {
    std::lock_guard<std::mutex> guard(lock_);
    return connection_ != nullptr;
}

std::string Session::PeerFingerprint() {
    std::lock_guard<std::mutex> guard(lock_);
    return connection_ ? fingerprint_ : std::string{};
}

bool Session::Connect(Net::Socket socket, const std::string& server_key, std::string& error,
                      const std::string& required) {
    // The old connection goes first, so a Connect that fails leaves the session closed rather than
    // on its former server.
    Close();
    ERR_clear_error();
    common::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        error = "TLS context creation failed: " + LastErrorText();
        return false;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    // The certificate is judged by its fingerprint alone, never by a certificate authority.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // Partial writes let a writer give the connection back between records while it waits for
    // room; the moving buffer lets a retry continue from the same bytes at another address.
    SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // OpenSSL may now hold bytes that the socket no longer shows as readable. This is why
    // WaitReadable asks OpenSSL before it polls the socket.
    SSL_CTX_set_read_ahead(context.get(), 1);
    SSL_CTX_set_default_read_buffer_len(context.get(), kReadBufferLength);

    common::SslPtr connection(SSL_new(context.get()));
    if (!connection) {
        error = "TLS session creation failed: " + LastErrorText();
        return false;
    }

    const std::string sni = Core::CurrentOptions().sni;
    if (SniIsSent(sni)) {
        SSL_set_tlsext_host_name(connection.get(), sni.c_str());
        ::Session::LogJoin("TLS: ClientHello will name '" + sni + "' (SNI, from --sni)");
    } else {
        ::Session::LogJoin("TLS: ClientHello carries no SNI (default)");
    }

    if (SSL_set_fd(connection.get(), Fd(socket)) != 1) {
        error = "TLS socket binding failed: " + LastErrorText();
        return false;
    }

    // The handshake runs on the non-blocking socket in slices, so that a session that ends
    // meanwhile (or a silent server) never keeps the link thread in SSL_connect.
    platform::SetNonBlocking(socket, true);
    // WaitFor takes the socket from this field, so it must be set before the first wait. Every
    // failure below resets it, while the local holders free the unfinished connection.
    socket_.store(socket);
    // A peer that takes the connection and never answers the ClientHello would hold the join for
    // good: without an I/O time-out of its own (a resume sets one) the handshake has its own bound.
    const int handshake_ms = io_timeout_ms_.load() > 0 ? io_timeout_ms_.load() : Core::GetTimings().link_tls_handshake_ms.get();
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(handshake_ms, 1));
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(connection.get());
        if (rc == 1) break;
        const int why = SSL_get_error(connection.get(), rc);
        const bool waiting = why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE;
        if (!waiting) {
            error = "TLS handshake failed: " + LastErrorText();
            socket_.store(Net::kInvalidSocket);
            return false;
        }
        if (!WaitFor(why == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, deadline, true)) {
            ERR_clear_error();
            // WaitFor gives the same false for a time-out, an abort and a failed wait; the clock
            // tells the first from the other two.
            error = Clock::now() >= deadline
                        ? "TLS handshake failed: the server did not finish the handshake within " +
                              std::to_string(handshake_ms / 1000) + " s"
                        : "TLS handshake failed: the handshake was cut off before the server finished it";
            socket_.store(Net::kInvalidSocket);
            return false;
        }
    }

    const char* version = SSL_get_version(connection.get());
    const char* cipher = SSL_get_cipher_name(connection.get());
    ::Session::LogJoin(std::string("TLS: negotiated ") + (version ? version : "?") + ", cipher " + (cipher ? cipher : "?"));

    const std::string fp = ComputePeerFingerprint(connection.get());
    if (fp.empty()) {
        error = "server presented no certificate";
        socket_.store(Net::kInvalidSocket);
        return false;
    }

    const std::string& option = Core::CurrentOptions().server_fingerprint;
    const std::string given = ParseFingerprint(option);
    if (required.empty() && !option.empty() && given.empty()) {
        // A pin the player gave that cannot be read never turns into trust on first use.
        error = "server certificate fingerprint cannot be checked: the given one is not a SHA-256 fingerprint";
        socket_.store(Net::kInvalidSocket);
        return false;
    }
    // The pin is chosen by rank: the resumed session's, then the given one, then the remembered
    // one. If A is given and B is remembered, only A counts; on a resume neither is looked at. An
    // empty expected value is possible only outside a resume and leads to trust on first use.
    const bool resuming = !required.empty();
    const std::string remembered = resuming ? std::string() : LoadKnownServer(server_key);
    const bool from_given = !resuming && !given.empty();
    const std::string expected = resuming ? required : from_given ? given : remembered;
    const std::string kind = resuming ? "resumed session's" : from_given ? "pre-seeded" : "pinned";

    ::Session::LogJoin("TLS: server certificate fingerprint " + FormatFingerprint(fp) +
                     (expected.empty() ? " (nothing to compare it with yet)" : " - comparing against the " + kind + " one"));

    // The connection is still local at this point, so no frame of the link can have gone out to a
    // server that is refused here.
    if (!expected.empty() && expected != fp) {
        Log::Error("SERVER CERTIFICATE MISMATCH for " + server_key + "!");
        Log::Error("expected (" + kind + "): " + FormatFingerprint(expected));
        Log::Error("received:              " + FormatFingerprint(fp));
        Log::Error("This can mean the server regenerated its certificate - or that the connection is being intercepted.");
        Log::Error("If you trust the new fingerprint, remove the '" + server_key + "' entry from " +
                   WideToUtf8Lenient(KnownServersPath().u16string()) + " or pass --server-fp with the new value.");
        ::Session::LogJoin("TLS: fingerprint MISMATCH - refusing to continue");
        error = "server certificate fingerprint mismatch (" +
                std::string(resuming ? "resumed session" : from_given ? "given" : "remembered") + "; " + server_key +
                "; expected " + expected + ", received " + fp + ")";
        socket_.store(Net::kInvalidSocket);
        return false;
    }
    if (resuming) {
        Log::Debug("TLS re-established with " + server_key + ", the certificate of the session being resumed");
    } else if (!expected.empty()) {
        // A matching given pin replaces a different or absent remembered one, so a later join
        // without the option expects this same certificate.
        if (from_given && remembered != given) RememberServer(server_key, fp);
        Log::Debug("TLS established with " + server_key + ", fingerprint matches the " + kind + " pin");
    } else {
        RememberServer(server_key, fp);
        Log::Net("first connection to " + server_key + ", trusting its certificate (TOFU)");
        Log::Net("pinned fingerprint " + FormatFingerprint(fp));
    }

    // From here on other threads can use the connection. All checks must stay above this point,
    // since a Write may start as soon as the lock is released.
    std::lock_guard<std::mutex> guard(lock_);
    context_ = std::move(context);
    connection_ = std::move(connection);
    fingerprint_ = fp;
    failed_.store(false);
    return true;
}

// Each ReadSome starts a new deadline, so the time-out limits silence and not the whole read: with
// 5 s set, 10 bytes arriving as 4 and then 6, each after 4 s, succeed after 8 s. On false, bytes
// already taken are lost to the stream's next reader, so framing cannot go on from there.
bool Session::Read(void* destination, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t got = 0;
    while (got < n) {
        std::size_t k = 0;
        if (!ReadSome(out + got, n - got, k)) return false;
        got += k;
    }
    return true;
}

bool Session::ReadSome(void* destination, std::size_t max, std::size_t& got) {
    got = 0;
    const auto deadline = Deadline();
    for (;;) {
        int why = SSL_ERROR_NONE;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Checked anew in each round, because Close can free the connection while this thread
            // waits without the lock.
            if (!connection_) return false;
            ClearStaleErrors();
            if (SSL_read_ex(connection_.get(), destination, max, &got) == 1) return true;
            why = SSL_get_error(connection_.get(), 0);
        }
        // A read can also need the socket writable, as when TLS has to answer a key update, so the
        // wait follows what OpenSSL asked for and not the direction of the call.
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            if (WaitFor(why == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, deadline, true)) continue;
            // An abort is not a failure of the stream; a failed wait or a time-out is.
            std::lock_guard<std::mutex> guard(abort_lock_);
            if (!(abort_check_ && abort_check_())) failed_.store(true);
            return false;
        }
        // The server's orderly close ends up here as well as real errors; both set failed_, after
        // which Shutdown sends nothing.
        ERR_clear_error();
        failed_.store(true);
        return false;
    }
}

bool Session::TryReadSome(void* destination, std::size_t max, std::size_t& got, bool& failed) {
    got = 0;
    failed = false;
    std::lock_guard<std::mutex> guard(lock_);
    if (!connection_) {
        failed = true;
        return false;
    }
    ClearStaleErrors();
    if (SSL_read_ex(connection_.get(), destination, max, &got) == 1) return true;
    const int why = SSL_get_error(connection_.get(), 0);
    // Wanting to write also counts as no data yet: the caller just comes back later, and failed_
    // stays untouched.
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return false;
    ERR_clear_error();
    failed_.store(true);
    failed = true;
    return false;
}

// One deadline covers the whole write, unlike Read. write_lock_ is held across the waits because
// OpenSSL demands that an unfinished write be retried with the same data; another writer's bytes
// in between would break that. lock_ is held per call only, so the reader gets its turns.
bool Session::Write(const void* bytes, std::size_t n) {
    std::lock_guard<std::mutex> one_writer(write_lock_);
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::size_t written = 0;
    const auto deadline = Deadline();
    while (written < n) {
        int why = SSL_ERROR_NONE;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!connection_) return false;
            ClearStaleErrors();
            std::size_t k = 0;
            const int rc = SSL_write_ex(connection_.get(), in + written, n - written, &k);
            if (rc == 1) {
                // With partial writes a call can return after one record: 40000 bytes go out as
                // 16384, 16384 and 7232, with lock_ released between them.
                written += k;
                continue;
            }
            why = SSL_get_error(connection_.get(), rc);
        }
        // A write that waits for room is cut by the session's end too: a frame left half
        // written makes the stream unusable, so the session counts as failed.
        if ((why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) &&
            WaitFor(why == SSL_ERROR_WANT_WRITE ? Want::Write : Want::Read, deadline, true))
            continue;
        ERR_clear_error();
        failed_.store(true);
        return false;
    }
    return true;
}

// True promises only that a read is worth trying, since the bytes may be part of a record or carry
// no application data. An abort sets failed here, but unlike a broken read it does not set
// failed_.
bool Session::WaitReadable(int ms, bool& failed) {
    failed = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connection_) {
            failed = true;
            return false;
        }
        // SSL_pending counts decrypted bytes, SSL_has_pending also sees records not yet processed.
        // Polling the socket without this check could sleep while a whole packet already lies in
        // OpenSSL's buffer.
        if (SSL_pending(connection_.get()) > 0 || SSL_has_pending(connection_.get())) return true;
    }
    const Net::Socket s = socket_.load();
    if (s == Net::kInvalidSocket) {
        failed = true;
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    const int slice = std::max(1, Core::GetTimings().poll_slice_ms.get());
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        bool has_abort;
        {
            std::lock_guard<std::mutex> guard(abort_lock_);
            has_abort = static_cast<bool>(abort_check_);
        }
        // Slices are needed only when there is an abort check to ask. With a slice of 100 and 250
        // ms to go the waits are about 100, 100 and 50; without a check it is one wait of 250. A
        // deadline already past gives 0, a single look at the socket.
        const long long wait = std::max<long long>(0, has_abort && left > slice ? slice : left);
        const int rc = Net::WaitReadable(s, static_cast<int>(wait));
        bool aborted = false;
        {
            std::lock_guard<std::mutex> guard(abort_lock_);
            aborted = abort_check_ && abort_check_();
        }
        if (rc < 0 || aborted) {
            failed = true;
            return false;
        }
        if (rc > 0) return true;
        // This wait covered all the time that was left, so it is a time-out and failed stays
        // clear.
        if (wait >= left) return false;
    }
}

// Takes write_lock_ so that close_notify cannot land in the middle of another thread's frame. The
// connection stays allocated until Close.
bool Session::Shutdown() {
    std::lock_guard<std::mutex> one_writer(write_lock_);
    const int ms = io_timeout_ms_.load() > 0 ? io_timeout_ms_.load() : Core::GetTimings().link_leave_io_timeout_ms.get();
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int why = SSL_ERROR_NONE;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // OpenSSL forbids SSL_shutdown after a fatal error on the connection, so a failed
            // session leaves without a close_notify.
            if (!connection_ || failed_.load()) return false;
            ClearStaleErrors();
            const int rc = SSL_shutdown(connection_.get());
            // A result of 0 means that our close_notify is out and the server's has not come,
            // which is enough here.
            if (rc >= 0) return true;
            why = SSL_get_error(connection_.get(), rc);
        }
        // A full send buffer: wait for room (bounded by the leave's time-out), then try again.
        if (why == SSL_ERROR_WANT_WRITE && WaitFor(Want::Write, deadline, false)) continue;
        ERR_clear_error();
        return false;
    }
}

}  // namespace Tls
