// The shell's HTTP clients over libcurl. A client is built from a ClientBuilder (time-outs, user
// agent, redirect rule, reply cap) and is a cheap copy that shares one connection pool; it is
// safe for concurrent requests. Every request carries a stop, so a quitting program never waits
// out a time-out, and verbose output is never on.
//
// Header values are checked before anything is sent: only printable ASCII (blank included) and
// tab pass. libcurl sends whatever it is given, so a line break in a value would otherwise start
// a header of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace lib::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t kDefaultMaxBody = 16ull * 1024 * 1024;

bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

enum class ErrorKind {
    Invalid,   // the request was refused before sending (bad header, bad URL, builder error)
    Connect,   // no connection (refused, unreachable, name not found, TLS failure)
    Timeout,   // the total, connect or idle time-out ran out
    TooLarge,  // the reply's body passed the client's cap
    Stopped,   // the request's stop was asked for
    Redirect,  // a redirect that the client's rule refuses, or too many
    Transfer,  // the connection broke during the exchange
    Declined,  // the caller's body receiver ended the transfer
};

struct Error {
    ErrorKind kind = ErrorKind::Transfer;
    std::string text;
};

// A request under construction. A setter given an invalid value puts it into its error state;
// sending it then fails with that error (ErrorKind::Invalid) without touching the network.
class Request {
public:
    Request() = default;
    Request(std::string method, std::string url);

    // Sets (replaces, matched without regard to letter case) a header. A sensitive value is
    // never shown by describe().
    Request& header(const std::string& name, const std::string& value, bool sensitive = false);
    // A body that carries a secret (a token, a device code) follows no redirect to another
    // origin: a 307 or 308 would hand it to that host.
    Request& body(std::string text, bool secret = false);
    Request& fail(std::string error);  // puts it into its error state (the first error stands)

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const Headers& headers() const { return headers_; }
    const std::string& body_text() const { return body_; }
    bool body_is_secret() const { return secret_body_; }
    const std::optional<std::string>& error() const { return error_; }
    bool has_header(const std::string& name) const;
    bool is_sensitive(const std::string& name) const;
    // The method, URL and headers for diagnostics, sensitive values replaced by "<hidden>".
    std::string describe() const;

private:
    std::string method_ = "GET";
    std::string url_;
    Headers headers_;
    std::set<std::string> sensitive_;  // lower-case names
    std::string body_;
    bool secret_body_ = false;
    std::optional<std::string> error_;
};

struct Response {
    int status = 0;
    std::string url;  // the address that answered
    Headers headers;  // of the final answer, names as sent
    std::string body;

    // First header of that name in any letter case, or "".
    std::string header(const std::string& name) const;
    // The body as UTF-8 text: the character set from the content type, UTF-8 when it names
    // none. A character set that cannot be converted is an error.
    Result<std::string> text() const;
    // The same, moving the body out (it is left empty) when it needs no conversion.
    Result<std::string> take_text();
};

class Client;

// Takes the body of a 2xx answer as it arrives, in place of Response::body, so that a large
// download is written and hashed chunk by chunk and never held whole. The body then has no cap
// but the receiver's own. Answers outside 2xx (redirects, refusals) are read into Response::body
// as usual.
struct BodyReceiver {
    // Once for a 2xx answer, with its status and headers, before its first chunk (or after the
    // transfer when the body is empty). False ends the transfer (ErrorKind::Declined).
    std::function<bool(const Response& head)> begin;
    // Each piece of the body in order. False ends the transfer (ErrorKind::Declined).
    std::function<bool(std::string_view chunk)> chunk;
};

struct ClientBuilder {
    int total_timeout_ms = 0;    // from sending the request to the end of the body; 0: none
    int connect_timeout_ms = 0;  // 0: libcurl's default
    int idle_timeout_ms = 0;     // no byte either way for this long ends the transfer; 0: none
    std::string user_agent;
    bool https_only = false;
    // Redirects are followed by hand, at most this many (0: a redirect is the answer itself).
    // `redirect_allowed` (from, to) may refuse one; sensitive headers are dropped on every hop,
    // and a request whose body is secret is refused a hop to another origin.
    int max_redirects = 0;
    std::function<bool(const std::string& from, const std::string& to)> redirect_allowed;
    std::uint64_t max_body = kDefaultMaxBody;
    // A setter's error; build() fails with it.
    std::optional<std::string> error;

    // Sets the default "User-Agent"; an invalid value records the error.
    ClientBuilder& with_user_agent_text(const std::string& text);
    Result<Client> build() const;
};

class Client {
public:
    // Sends `request` and reads the whole answer. A 3xx that is not followed is an answer.
    Result<Response, Error> send(const Request& request, std::stop_token stop = {}) const;
    // The same, with the body of a 2xx answer handed to `receiver` as it arrives. Whether
    // `receiver.begin` was called tells a failure before the answer from one during its body.
    Result<Response, Error> send(const Request& request, std::stop_token stop, const BodyReceiver& receiver) const;

private:
    friend struct ClientBuilder;
    struct Shared;
    explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Result<Response, Error> send_with(const Request& request, std::stop_token stop, const BodyReceiver* receiver) const;
    std::shared_ptr<Shared> shared_;
};

// The reason phrase of a standard status code, or "" when it has none.
std::string reason_phrase(int status);

}  // namespace lib::http
