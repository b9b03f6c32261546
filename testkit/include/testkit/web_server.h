// A web server double on 127.0.0.1, plain or TLS, that answers each request with a scripted
// answer: the bytes to send (at once, in a trickle, or generated on the fly), pauses, and how
// the connection ends (close, with or without a TLS close notification, reset, or a stall).
// It records every request it read. It speaks HTTP with its own small code: one request per
// connection, a head up to CR LF CR LF and a body framed by Content-Length.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testkit {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
    std::string method;
    std::string target;
    std::string version;
    WebHeaders headers;  // as sent, names unchanged
    std::string body;
    std::string head;    // the raw head, without the final CR LF CR LF
    std::string server_name;  // TLS: the name the client indicated (SNI), "" when none

    // First header of that name in any letter case, or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct WebAnswer {
    struct Step {
        enum class Kind { Bytes, Pause, Pattern } kind = Kind::Bytes;
        std::string bytes;
        std::size_t piece = 0;      // Bytes: send in pieces of this size (0: at once)
        int delay_ms = 0;           // Bytes: pause after each piece; Pause: the pause
        std::uint64_t offset = 0;   // Pattern: PatternByte(offset + i) ...
        std::uint64_t count = 0;    // ... for count bytes
    };
    enum class Ending {
        Close,               // TLS: close notification first
        CloseWithoutNotify,  // TLS: the TCP connection ends without a close notification
        Reset,               // the connection is reset (RST)
        Stall,               // kept open, silent, until the client or the server stops
    };

    std::vector<Step> steps;
    Ending ending = Ending::Close;

    WebAnswer& Send(std::string bytes);
    WebAnswer& Trickle(std::string bytes, std::size_t piece, int delay_ms);
    WebAnswer& Pause(int ms);
    WebAnswer& SendPattern(std::uint64_t offset, std::uint64_t count);
    WebAnswer& Then(Ending how);

    // An answer with a Content-Length and the body.
    static WebAnswer Status(int status, const std::string& body = "", const WebHeaders& extra = {});
    // Chunked: each chunk as given (an empty chunk ends the body early), then the last chunk with
    // `extension` after its size, the trailer lines, and the final empty line.
    static WebAnswer Chunked(int status, const std::vector<std::string>& chunks, const std::string& extension = "",
                             const WebHeaders& trailers = {}, const WebHeaders& extra = {});
    // No length: the body ends with the connection.
    static WebAnswer CloseDelimited(int status, const std::string& body, Ending how = Ending::Close);
    static WebAnswer Redirect(int status, const std::string& location);
    static WebAnswer Raw(std::string bytes, Ending how = Ending::Close);
};

std::string ReasonPhrase(int status);
// The generated body: byte i of a resource is PatternByte(i).
inline char PatternByte(std::uint64_t offset) { return static_cast<char>(offset % 251); }
std::string PatternBytes(std::uint64_t offset, std::size_t count);

// How a byte resource answers a "Range: bytes=N-" or "bytes=N-M" request.
enum class RangeMode {
    Honour,             // 206 with the asked part, 416 when it starts beyond the end
    Ignore,             // 200 with the whole resource
    WrongContentRange,  // 206 whose Content-Range names another start
    Unsatisfiable,      // 416 for any range
};
WebAnswer ServeBytes(const WebRequest& request, const std::string& content, RangeMode mode = RangeMode::Honour,
                     const WebHeaders& extra = {});
// The same for a generated resource of `size` bytes, never held in memory.
WebAnswer ServePattern(const WebRequest& request, std::uint64_t size, RangeMode mode = RangeMode::Honour);

using WebHandler = std::function<WebAnswer(const WebRequest&)>;

struct WebServerOptions {
    bool tls = false;
    std::string cert_pem;  // leaf first, then any intermediates
    std::string key_pem;
    std::size_t max_request_head = 1 << 20;
    std::string listen_address = "127.0.0.1";  // numeric; "::1" for IPv6 loopback
    // Protocol versions as TLS numbers them (0x0302 TLS 1.1, 0x0303 TLS 1.2, 0x0304 TLS 1.3);
    // 0 leaves the library's default. A version below TLS 1.2 also lowers the security level,
    // so that the server really offers it.
    int tls_min_version = 0;
    int tls_max_version = 0;
};

class WebServer {
public:
    // Listens on the listen address (127.0.0.1) on a free port at once; throws
    // std::runtime_error when it cannot.
    explicit WebServer(WebHandler handler, WebServerOptions options = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    void Stop();
    std::uint16_t port() const { return port_; }
    bool tls() const { return options_.tls; }
    // "http(s)://host:port" + path; the host is the listen address (bracketed for IPv6) unless given
    std::string Url(const std::string& path, const std::string& host = "") const;
    void SetHandler(WebHandler handler);
    std::vector<WebRequest> Requests() const;
    std::size_t RequestCount() const;
    // Connections accepted, also those that never sent a request (or failed the handshake).
    std::size_t ConnectionCount() const { return connections_.load(); }

private:
    struct Impl;
    void AcceptLoop();
    void Serve(std::intptr_t socket);

    WebServerOptions options_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    WebHandler handler_;
    std::vector<WebRequest> requests_;
    // One thread a connection; those that have ended are joined as new ones come, so that a
    // client that polls for minutes does not pile them up.
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Connection> threads_;
    std::thread acceptor_;
};

}  // namespace testkit
