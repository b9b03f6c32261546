#include "content/https_transport.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "link/tls_error.h"
#include "platform/cert_store.h"
#include "platform/file.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/outside_file.h"
#include "base/timings.h"

namespace Http {
namespace {

constexpr int kReceiveBufferBytes = 4194304;
constexpr long kTlsReadBufferBytes = 262144;
// A bundle of every public root is about 200 KiB.
constexpr std::uint64_t kMaxPemFileBytes = 16 << 20;

bool IsAddressLiteral(const std::string& host) {
    platform::SocketAddress parsed;
    return platform::ParseNumericAddress(host, 0, parsed);
}

SSL_CTX* MakeTlsContext() {
    common::SslCtxPtr holder(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* const ctx = holder.get();
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBufferBytes);
    // The system's roots: OpenSSL's default file and folder (POSIX), and every certificate of
    // the system store (Windows, where OpenSSL has no default roots of its own).
    SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& der : platform::SystemRootCertificates()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        if (const common::X509Ptr cert{d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))})
            X509_STORE_add_cert(store, cert.get());  // a duplicate is refused, which is fine
    }
    ERR_clear_error();
    AddPemFile(store, ExecutablePath().parent_path() / "cacert.pem");
    AddPemFile(store, LauncherDirectory() / "cacert.pem");
    return holder.release();  // kept for the life of the process
}

}  // namespace

SSL_CTX* TlsContext() {
    static SSL_CTX* const context = MakeTlsContext();
    return context;
}

void AddPemFile(X509_STORE* store, const std::filesystem::path& path) {
    std::error_code ec;
    if (!store || !std::filesystem::is_regular_file(path, ec)) return;
    std::string content;
    if (Core::ReadOutsideFile(path, kMaxPemFileBytes, content, "its certificates are not trusted") != 0) return;
    const common::BioPtr bio(
        BIO_new_mem_buf(content.data(), static_cast<int>(std::min<std::size_t>(content.size(), INT_MAX))));
    if (!bio) {
        ERR_clear_error();
        return;
    }
    // PEM_read_bio_X509 passes over blocks of other kinds; a damaged block ends the file.
    while (const common::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
        X509_STORE_add_cert(store, cert.get());  // a duplicate is refused, which is fine
    ERR_clear_error();
}

std::string IoErrorText(const Url& url, int io_timeout_ms, bool timed_out, const std::string& context) {
    if (timed_out)
        return "no answer from " + url.Authority() + " within " + std::to_string(io_timeout_ms / 1000) + " s";
    return "the connection to " + url.Authority() + " broke " + context;
}

bool Connection::StopRequested() {
    if (Core::HasEnded() || (should_stop_ && should_stop_())) stopped_ = true;
    return stopped_;
}

// The socket is non-blocking once connected, and every wait is a poll in slices, so a stop or
// the end of the run is seen within one slice. The I/O time-out counts from the start of each
// wait, as a socket time-out would (a trickle of bytes keeps the exchange alive).
void Connection::LimitStep(int ms) {
    step_deadline_ = ms > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)
                            : std::chrono::steady_clock::time_point::max();
}

Connection::Wait Connection::WaitFor(int poll_events) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = io_timeout_ms_ > 0 || step_deadline_ != Clock::time_point::max();
    const auto deadline = io_timeout_ms_ > 0
                              ? std::min(step_deadline_, Clock::now() + std::chrono::milliseconds(io_timeout_ms_))
                              : step_deadline_;
    const int slice = std::clamp(Core::GetTimings().poll_slice_ms.get(), 1, 100);
    for (;;) {
        if (StopRequested()) return Wait::Stopped;
        int wait_ms = slice;
        if (bounded) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Wait::TimedOut;
            wait_ms = static_cast<int>(std::min<long long>(left, slice));
        }
        const int rc = platform::PollOne(socket_.get(), poll_events, wait_ms);
        if (rc > 0) return Wait::Ready;  // an error or hang-up shows in the next call
        if (rc < 0 && platform::LastSocketError() != platform::sockerr::kInterrupted) return Wait::Failed;
    }
}

bool Connection::Open(const Url& url, int connect_timeout_ms, int io_timeout_ms, std::string& error,
                      std::function<bool()> should_stop) {
    should_stop_ = std::move(should_stop);
    io_timeout_ms_ = io_timeout_ms;
    const std::string authority = url.Authority();
    Net::StartWinsock();

    std::vector<platform::SocketAddress> addresses;
    int resolve_error = 0;
    // A stop leaves an unanswered look-up behind instead of waiting out the resolver's retries.
    if (!platform::ResolveLeavable(url.host, url.port, platform::Family::Unspecified, platform::SockType::Stream,
                                   addresses, resolve_error, [this] { return StopRequested(); },
                                   std::clamp(Core::GetTimings().poll_slice_ms.get(), 1, 100)) ||
        addresses.empty()) {
        error = stopped_ ? "the request to " + authority + " was stopped" : "could not resolve " + url.host;
        return false;
    }
    int last_error = 0;
    for (const auto& address : addresses) {
        // An address that does not connect closes its socket as the loop goes on.
        Net::OwnedSocket s(Net::OpenSocket(address.family(), platform::SockType::Stream));
        if (!s.valid()) continue;
        platform::SetBufferSizes(s.get(), kReceiveBufferBytes, 0);
        int code = 0;
        if (Net::ConnectWithTimeout(s.get(), address, connect_timeout_ms, code, [this] { return StopRequested(); })) {
            socket_ = std::move(s);
            break;
        }
        last_error = code;
        if (stopped_) break;
    }
    if (!socket_.valid()) {
        if (stopped_) {
            error = "the request to " + authority + " was stopped";
        } else if (last_error == platform::sockerr::kTimedOut) {
            error = "could not connect to " + authority + " (no answer within " +
                    std::to_string(connect_timeout_ms / 1000) + " s)";
        } else {
            error = "could not connect to " + authority + " (error " + std::to_string(last_error) + ")";
        }
        return false;
    }
    Net::SetIoTimeout(socket_.get(), io_timeout_ms);
    platform::SetNoDelay(socket_.get());
    platform::SetNonBlocking(socket_.get(), true);
    if (url.scheme != "https") return true;

    SSL_CTX* ctx = TlsContext();
    if (!ctx) {
        error = "could not set up TLS: " + Tls::LastErrorText();
        return false;
    }
    ssl_.reset(SSL_new(ctx));
    if (!ssl_ || SSL_set_fd(ssl_.get(), static_cast<int>(socket_.get())) != 1) {
        error = "could not set up TLS: " + Tls::LastErrorText();
        return false;
    }
    // The name checks are only as good as their set-up: each result is checked, so a check that
    // could not be armed fails the connection instead of accepting any certificate.
    bool armed;
    if (IsAddressLiteral(url.host)) {
        armed = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), url.host.c_str()) == 1;
    } else {
        armed = SSL_set_tlsext_host_name(ssl_.get(), url.host.c_str()) == 1 && SSL_set1_host(ssl_.get(), url.host.c_str()) == 1;
    }
    if (!armed) {
        error = "could not set up TLS: " + Tls::LastErrorText();
        return false;
    }

    // The whole handshake, not only each of its waits, is bounded by the I/O time-out.
    LimitStep(io_timeout_ms);
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(ssl_.get());
        if (rc == 1) {
            LimitStep(0);
            return true;
        }
        const int kind = SSL_get_error(ssl_.get(), rc);
        if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) break;
        const Wait wait = WaitFor(kind == SSL_ERROR_WANT_READ ? platform::kPollIn : platform::kPollOut);
        if (wait == Wait::Ready) continue;
        if (wait == Wait::Stopped) {
            error = "the request to " + authority + " was stopped";
        } else if (wait == Wait::TimedOut) {
            error = "TLS handshake with " + url.host + " failed: no answer within " +
                    std::to_string(io_timeout_ms / 1000) + " s";
        } else {
            error = "TLS handshake with " + url.host + " failed: " + Tls::LastErrorText();
        }
        return false;
    }
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
        ERR_clear_error();
        error = "the certificate of " + url.host + " could not be verified (" +
                X509_verify_cert_error_string(verify) + "); a cacert.pem beside Korv-Launcher.exe adds roots";
    } else {
        error = "TLS handshake with " + url.host + " failed: " + Tls::LastErrorText();
    }
    return false;
}

bool Connection::Send(const char* data, std::size_t size) {
    std::size_t offset = 0;
    while (offset < size) {
        if (StopRequested()) return false;
        const std::size_t chunk = std::min<std::size_t>(size - offset, INT_MAX);
        int want = 0;
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_write(ssl_.get(), data + offset, static_cast<int>(chunk));
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            const int kind = SSL_get_error(ssl_.get(), n);
            if (kind == SSL_ERROR_WANT_WRITE) want = platform::kPollOut;
            else if (kind == SSL_ERROR_WANT_READ) want = platform::kPollIn;
            else {
                ERR_clear_error();
                return false;
            }
        } else {
            const long n = platform::Send(socket_.get(), data + offset, chunk);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            const int e = platform::LastSocketError();
            if (n < 0 && e == platform::sockerr::kInterrupted) continue;
            if (n == 0 || e != platform::sockerr::kWouldBlock) return false;
            want = platform::kPollOut;
        }
        if (WaitFor(want) != Wait::Ready) return false;
    }
    return true;
}

ReceiveOutcome Connection::Receive(char* buffer, std::size_t capacity, std::size_t& got) {
    got = 0;
    const int size = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
    for (;;) {
        if (StopRequested()) return ReceiveOutcome::Stopped;
        int want = platform::kPollIn;
        if (ssl_) {
            ERR_clear_error();
            const int n = SSL_read(ssl_.get(), buffer, size);
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return ReceiveOutcome::Data;
            }
            const int kind = SSL_get_error(ssl_.get(), n);
            if (kind == SSL_ERROR_ZERO_RETURN) return ReceiveOutcome::Closed;  // close_notify
            if (kind == SSL_ERROR_WANT_WRITE) {
                want = platform::kPollOut;
            } else if (kind != SSL_ERROR_WANT_READ) {
                // Everything else, the end of the stream without a close notification among it,
                // is a broken connection: a close-delimited body cut short by an attacker or a
                // failing peer must not pass as complete.
                ERR_clear_error();
                return ReceiveOutcome::Broken;
            }
        } else {
            const long n = platform::Receive(socket_.get(), buffer, static_cast<std::size_t>(size));
            if (n > 0) {
                got = static_cast<std::size_t>(n);
                return ReceiveOutcome::Data;
            }
            if (n == 0) return ReceiveOutcome::Closed;
            const int e = platform::LastSocketError();
            if (e == platform::sockerr::kInterrupted) continue;
            if (e == platform::sockerr::kTimedOut) return ReceiveOutcome::TimedOut;
            if (e != platform::sockerr::kWouldBlock) return ReceiveOutcome::Broken;
        }
        switch (WaitFor(want)) {
            case Wait::Ready: break;
            case Wait::TimedOut: return ReceiveOutcome::TimedOut;
            case Wait::Stopped: return ReceiveOutcome::Stopped;
            case Wait::Failed: return ReceiveOutcome::Broken;
        }
    }
}

void Connection::Close() {
    ssl_.reset();  // no close notification: the exchange is over either way
    socket_.Reset();
}

}  // namespace Http
