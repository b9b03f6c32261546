/*
 * Runs a small HTTP server, plain or over TLS, that records the requests it has read in full and
 * plays back the answer a handler scripts for each. One thread accepts connections and starts a
 * thread per connection, which reads a single request, calls the handler, carries out the answer's
 * steps in order and ends the connection as the answer asks. An atomic stop flag is shared by all
 * these threads, and their socket waits are cut into short slices so that they notice it soon. A
 * mutex guards the handler, the recorded requests and the list of connection threads. Stopping
 * raises the flag, joins the acceptor and then joins the connection threads.
 */
#include "testkit/web_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/sockets.h"

namespace testkit {
namespace {

using platform::SocketHandle;
// The longest single poll, and so roughly how late a waiting thread notices the stop.
constexpr int kSliceMs = 20;
// Bounds the wait for a client that never closes its side after the answer.
constexpr int kLingerMs = 5000;
// The largest single write of pattern bytes; Impl::pattern is sized from it.
constexpr std::size_t kPatternBlock = 65536;

// Converts ASCII letters alone, so header names compare the same under any locale.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// One accepted connection, plain or TLS, on a non-blocking socket whose waits are short polls,
// so that every wait can look at the server's stop. (Socket time-outs would not do: on Windows a
// receive that times out fails with WSAETIMEDOUT, which TLS takes for a broken connection.)
class Link {
public:
    // Takes over the socket: the destructor closes it, whichever way Serve leaves.
    Link(SocketHandle s, const std::atomic<bool>& stopping) : socket_(s), stopping_(stopping) {
        platform::SetNonBlocking(s, true);
    }
    ~Link() {
        // Still set when Serve returned early; after End it is null. The TLS object goes before
        // the socket it works on.
        if (ssl_) SSL_free(ssl_);
        platform::CloseSocket(socket_);
    }

    // SSL_accept is called again until it finishes, and after each attempt OpenSSL names the
    // direction to wait for. A stop ends the loop at the next such wait.
    bool Handshake(SSL_CTX* ctx) {
        ssl_ = SSL_new(ctx);
        if (!ssl_ || SSL_set_fd(ssl_, static_cast<int>(socket_)) != 1) return false;
        for (;;) {
            const int rc = SSL_accept(ssl_);
            if (rc == 1) return true;
            const int kind = SSL_get_error(ssl_, rc);
            if ((kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) || stopping_) {
                // OpenSSL's error queue belongs to the thread and SSL_get_error consults it, so a
                // leftover entry could distort a later result.
                ERR_clear_error();
                return false;
            }
            Slice(kind == SSL_ERROR_WANT_WRITE ? platform::kPollOut : platform::kPollIn);
        }
    }

    // Bytes read, 0 when the peer closed or failed, -1 for a slice without data.
    long Read(char* buffer, std::size_t size) {
        if (ssl_) {
            const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
            if (n > 0) return n;
            const int kind = SSL_get_error(ssl_, n);
            // A TLS read may need to write first, for protocol messages of its own, so the wait
            // follows what OpenSSL asks for and not simply the direction of the call.
            if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
                Slice(kind == SSL_ERROR_WANT_WRITE ? platform::kPollOut : platform::kPollIn);
                return -1;
            }
            ERR_clear_error();
            return 0;
        }
        const long n = platform::Receive(socket_, buffer, size);
        if (n > 0) return n;
        // Neither case is a failure: one slice is spent waiting, and the caller can look at the
        // stop flag before it tries again.
        if (n < 0 && (platform::LastSocketError() == platform::sockerr::kWouldBlock ||
                      platform::LastSocketError() == platform::sockerr::kInterrupted)) {
            Slice(platform::kPollIn);
            return -1;
        }
        return 0;
    }

    // True means that every byte was handed over. False means a stop or a broken connection,
    // possibly after part of the data went out.
    bool Write(const char* data, std::size_t size) {
        std::size_t offset = 0;
        while (offset < size) {
            if (stopping_) return false;
            if (ssl_) {
                // SSL_write takes an int, hence the cap. After a WANT result OpenSSL expects the
                // same data again; offset has not moved, so the repeated call passes the same
                // pointer and length.
                const int n = SSL_write(ssl_, data + offset, static_cast<int>(std::min<std::size_t>(size - offset, 1 << 30)));
                if (n > 0) {
                    offset += static_cast<std::size_t>(n);
                    continue;
                }
                const int kind = SSL_get_error(ssl_, n);
                if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
                    Slice(kind == SSL_ERROR_WANT_READ ? platform::kPollIn : platform::kPollOut);
                    continue;
                }
                ERR_clear_error();
                return false;
            }
            const long n = platform::Send(socket_, data + offset, size - offset);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            const int e = platform::LastSocketError();
            if (n < 0 && (e == platform::sockerr::kWouldBlock || e == platform::sockerr::kInterrupted)) {
                Slice(platform::kPollOut);
                continue;
            }
            return false;
        }
        return true;
    }

    // Waits one slice at most for the socket to become ready for `want`.
    void Slice(int want) { platform::PollOne(socket_, want, kSliceMs); }

    // Waits for the peer to close (or the server to stop, or `ms` to pass), reading whatever
    // comes: closing with unread bytes would reset the connection and could cost the client the
    // end of the answer.
    void Drain(int ms) {
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // A negative ms switches the deadline off, which Stall relies on. Read itself waits a
        // slice when nothing arrives, so the loop does not spin.
        while (!stopping_ && (ms < 0 || std::chrono::steady_clock::now() < deadline)) {
            const long n = Read(buffer, sizeof buffer);
            if (n == 0) return;
        }
    }

    // Called once, after the last step. It settles what the client sees at the end; the socket
    // itself is closed by the destructor.
    void End(WebAnswer::Ending how) {
        switch (how) {
            case WebAnswer::Ending::Close:
                // The close notification must go before the send side is shut, or it could no
                // longer be sent. It tells a TLS client that the answer is complete.
                if (ssl_) SSL_shutdown(ssl_);
                platform::ShutdownSocket(socket_, platform::ShutdownHow::Send);
                Drain(kLingerMs);
                break;
            // The same TCP close without the TLS notification, so a TLS client cannot tell the end
            // from a cut connection. Without TLS it equals Close.
            case WebAnswer::Ending::CloseWithoutNotify:
                platform::ShutdownSocket(socket_, platform::ShutdownHow::Send);
                Drain(kLingerMs);
                break;
            case WebAnswer::Ending::Reset:
                // Only sets the mode for the coming close; nothing is drained, since this ending
                // is meant to be abrupt.
                platform::SetAbortiveClose(socket_);
                break;
            case WebAnswer::Ending::Stall:
                // Sends nothing more and keeps the connection open until the client closes or the
                // server stops.
                Drain(-1);
                break;
        }
        if (ssl_) {
            SSL_free(ssl_);  // without a close notification unless one was sent above
            ssl_ = nullptr;
        }
    }

    // The name the client asked for in its TLS hello, so it is known only after the handshake.
    // Plain connections and clients that sent no name give an empty string.
    std::string ServerName() const {
        const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
        return name ? name : "";
    }

    // Sleeps in naps of at most 10 ms to notice a stop early. False means that the server is
    // stopping and the rest of the answer should be dropped; zero returns without sleeping.
    bool Pause(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopping_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
        return !stopping_;
    }

private:
    SocketHandle socket_;
    // Refers to the server's own flag, so the server must outlive every Link; joining the
    // connection threads in Stop ensures that.
    const std::atomic<bool>& stopping_;
    SSL* ssl_ = nullptr;
};

// Expects the head without its closing blank line. "GET /a HTTP/1.1" has its spaces at 3 and 6,
// which gives "GET", "/a" and "HTTP/1.1". Fewer than two spaces make it fail; the method and
// version are not checked.
bool ParseRequestHead(const std::string& head, WebRequest& request) {
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto a = line.find(' ');
    const auto b = line.find(' ', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    request.method = line.substr(0, a);
    request.target = line.substr(a + 1, b - a - 1);
    request.version = line.substr(b + 1);
    request.head = head;
    // A request without headers has no line break left, since the caller cut the head at the blank
    // line; the loop is then skipped.
    std::size_t from = line_end == std::string::npos ? head.size() : line_end + 2;
    while (from < head.size()) {
        auto end = head.find("\r\n", from);
        // The last field has no line break either, for the same reason; moving past its end
        // finishes the loop.
        if (end == std::string::npos) end = head.size();
        const std::string field = head.substr(from, end - from);
        from = end + 2;
        const auto colon = field.find(':');
        // A line without a colon is skipped and does not fail the request. Repeated names are all
        // kept, in order.
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(field.substr(0, colon), Trim(field.substr(colon + 1)));
    }
    return true;
}

}  // namespace

// Ignores case and returns the first match. A missing header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string WebRequest::Header(const std::string& name) const {
    const std::string wanted = Lower(name);
    for (const auto& [key, value] : headers)
        if (Lower(key) == wanted) return value;
    return {};
}

bool WebRequest::HasHeader(const std::string& name) const {
    const std::string wanted = Lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return Lower(h.first) == wanted; });
}

// Owns the listener and the TLS context. As a member that is already built, it also releases them
// when the server's constructor throws.
struct WebServer::Impl {
    SocketHandle listener = platform::kInvalidSocket;
    SSL_CTX* ctx = nullptr;
    std::string pattern;  // PatternByte(0 .. kPatternBlock + 251)
    ~Impl() {
        platform::CloseSocket(listener);
        SSL_CTX_free(ctx);
    }
};

namespace {

// Returns null when the certificate or key cannot be used; otherwise the caller owns the context.
SSL_CTX* MakeServerContext(const WebServerOptions& options) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    // Zero stands for no choice: the minimum is then TLS 1.2, and the maximum is left to OpenSSL.
    SSL_CTX_set_min_proto_version(ctx, options.tls_min_version ? options.tls_min_version : TLS1_2_VERSION);
    if (options.tls_max_version) SSL_CTX_set_max_proto_version(ctx, options.tls_max_version);
    // Current OpenSSL refuses TLS 1.0 and 1.1 at its usual security level, so a server limited to
    // them could not complete a handshake without this.
    if (options.tls_max_version && options.tls_max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    BIO* cert_bio = BIO_new_mem_buf(options.cert_pem.data(), static_cast<int>(options.cert_pem.size()));
    bool ok = false;
    // The first certificate is the server's own, any further ones form the chain. The context
    // takes its own reference to the leaf, which is therefore freed here, but takes over a chain
    // certificate on success, which is freed only on failure.
    if (X509* leaf = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr)) {
        ok = SSL_CTX_use_certificate(ctx, leaf) == 1;
        X509_free(leaf);
        while (X509* extra = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr))
            if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
    }
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(options.key_pem.data(), static_cast<int>(options.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The certificate must be set first: OpenSSL then compares the key with it and refuses one
    // that does not match.
    ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    // Reading certificates until none is left ends with an error in the queue even on success; it
    // must not reach later TLS calls.
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

WebServer::WebServer(WebHandler handler, WebServerOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
    platform::SocketsStartup();
    // The 251 extra bytes let a full block start at any position within the pattern's period.
    impl_->pattern = PatternBytes(0, kPatternBlock + 251);
    if (options_.tls) {
        impl_->ctx = MakeServerContext(options_);
        if (!impl_->ctx) throw std::runtime_error("web server: unusable certificate or key");
    }
    platform::SocketAddress address;
    // Port 0 lets the system choose a free port, which is read back after binding and used by Url.
    if (!platform::ParseNumericAddress(options_.listen_address, 0, address))
        throw std::runtime_error("web server: not a numeric address: " + options_.listen_address);
    impl_->listener = platform::OpenSocket(address.family(), platform::SockType::Stream);
    platform::SetReuseAddress(impl_->listener);
    if (impl_->listener == platform::kInvalidSocket || !platform::Bind(impl_->listener, address) ||
        !platform::Listen(impl_->listener, -1))
        throw std::runtime_error("web server: cannot listen on " + options_.listen_address);
    platform::SocketAddress local;
    platform::LocalAddress(impl_->listener, local);
    port_ = local.port();
    // Started last, because the thread uses the listener and context at once, and because an
    // exception after this point would destroy a running thread object and end the process.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

WebServer::~WebServer() { Stop(); }

// May be called again, as the destructor does: the acceptor is then no longer joinable and the
// list is empty. A handler must not call it, since its own thread is among those joined.
void WebServer::Stop() {
    stopping_ = true;
    // The acceptor goes first; once it has ended, no connection thread can be added behind the
    // swap.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<Connection> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Joining happens outside the lock because a connection thread may still need the mutex to
        // record its request.
        threads.swap(threads_);
    }
    for (auto& c : threads) c.thread.join();
}

std::string WebServer::Url(const std::string& path, const std::string& host) const {
    std::string name = host;
    if (name.empty()) {
        name = options_.listen_address;
        if (name.find(':') != std::string::npos) name = "[" + name + "]";
    }
    return std::string(options_.tls ? "https" : "http") + "://" + name + ":" + std::to_string(port_) + path;
}

// Applies to requests that have not yet fetched their handler; one already being answered keeps
// its copy of the old one.
void WebServer::SetHandler(WebHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<WebRequest> WebServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t WebServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void WebServer::AcceptLoop() {
    try {
        while (!stopping_) {
            // A time-out or an error both lead back to the stop check.
            if (platform::PollOne(impl_->listener, platform::kPollIn, kSliceMs) <= 0) continue;
            const SocketHandle s = platform::Accept(impl_->listener, nullptr);
            if (s == platform::kInvalidSocket) continue;
            // Counts accepted connections, including those that later fail the handshake or send
            // no request.
            ++connections_;
            std::vector<Connection> ended;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Moves finished connections behind the running ones, so their threads are
                // collected with each new connection and the list does not grow through a long
                // run.
                const auto first_ended = std::stable_partition(threads_.begin(), threads_.end(), [](const Connection& c) { return !*c.done; });
                std::move(first_ended, threads_.end(), std::back_inserter(ended));
                threads_.erase(first_ended, threads_.end());
                // The flag is shared by the list entry and the thread, because entries move when
                // the vector is rearranged while the thread still needs a fixed place to write to.
                auto done = std::make_shared<std::atomic<bool>>(false);
                threads_.push_back({std::thread([this, s, done] {
                                        Serve(s);
                                        *done = true;
                                    }),
                                    done});
            }
            // These threads have already left Serve, so the joins hardly wait.
            for (auto& c : ended) c.thread.join();
        }
    } catch (...) {
        // A double that cannot accept any more simply stops accepting.
    }
}

// Handles one request; there is no second one on the same connection. Every early return closes
// the socket through Link's destructor, without the chosen ending.
void WebServer::Serve(std::intptr_t s) {
    try {
        Link link(s, stopping_);
        if (impl_->ctx && !link.Handshake(impl_->ctx)) return;

        std::string buffer;
        char block[16384];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            // The limit is checked before each read, so the buffer may pass it by up to one block.
            if (stopping_ || buffer.size() > options_.max_request_head) return;
            const long n = link.Read(block, sizeof block);
            if (n == 0) return;
            if (n > 0) buffer.append(block, static_cast<std::size_t>(n));
            // Searches the whole buffer again, since the blank line can be split between two
            // reads.
            head_end = buffer.find("\r\n\r\n");
        }
        WebRequest request;
        if (!ParseRequestHead(buffer.substr(0, head_end), request)) return;
        // The last read may have brought part of the body along; skipping the four bytes of the
        // blank line keeps it.
        request.body = buffer.substr(head_end + 4);
        request.server_name = link.ServerName();
        // A missing header converts to 0, so no further body is awaited.
        const std::size_t length = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
        while (request.body.size() < length) {
            if (stopping_) return;
            const long n = link.Read(block, std::min(sizeof block, length - request.body.size()));
            if (n == 0) return;
            if (n > 0) request.body.append(block, static_cast<std::size_t>(n));
        }
        WebHandler handler;
        {
            // Recording comes before the answer, so a client that has received one finds its
            // request in Requests. The handler is copied and run outside the lock, which lets it
            // call the server's locking methods; it may run on several threads at once.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            handler = handler_;
        }
        WebAnswer answer = handler ? handler(request) : WebAnswer::Status(404);
        for (const auto& step : answer.steps) {
            bool ok = true;
            switch (step.kind) {
                case WebAnswer::Step::Kind::Bytes:
                    if (step.piece == 0) {
                        ok = link.Write(step.bytes.data(), step.bytes.size());
                        break;
                    }
                    // Stops at the first failed write or at a stop during a pause; the last piece
                    // may be shorter.
                    for (std::size_t at = 0; ok && at < step.bytes.size(); at += step.piece) {
                        ok = link.Write(step.bytes.data() + at, std::min(step.piece, step.bytes.size() - at)) &&
                             link.Pause(step.delay_ms);
                    }
                    break;
                case WebAnswer::Step::Kind::Pause:
                    ok = link.Pause(step.delay_ms);
                    break;
                case WebAnswer::Step::Kind::Pattern:
                    // Relies on the pattern repeating every 251 bytes. At position 65536 the
                    // remainder is 25, so the second block is written from index 25. The largest
                    // start, 250, plus a full block still ends inside the 65787 stored bytes.
                    for (std::uint64_t sent = 0; ok && sent < step.count;) {
                        const std::uint64_t at = step.offset + sent;
                        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPatternBlock, step.count - sent));
                        ok = link.Write(impl_->pattern.data() + at % 251, n);
                        sent += n;
                    }
                    break;
            }
            // The connection is broken or the server is stopping, so the scripted ending is
            // skipped.
            if (!ok) return;
        }
        link.End(answer.ending);
    } catch (...) {
        // A scripted answer that throws ends its connection only.
    }
}

}  // namespace testkit
