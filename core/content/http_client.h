// The session core's HTTP/1.1 client: one request per connection ("Connection: close"),
// redirects with their rules, bodies kept in memory up to a cap or streamed to callbacks.
// Every call is synchronous on the caller's thread; any number of threads may fetch at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "content/http_url.h"

namespace Http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response;

struct Request {
    std::string method = "GET";  // compared case-sensitively
    std::string url;             // absolute http or https URL
    HeaderList headers;          // sent after the fixed headers, in order, unchanged
    std::string body;
    int connect_timeout_ms = 10000;
    int io_timeout_ms = 20000;   // every send and receive; 0 or less: none
    int max_redirects = 5;
    std::uint64_t max_body = 8388608;  // largest body kept in Response::body
    // When set, the body of a 2xx answer goes here instead of into memory; false stops.
    std::function<bool(const char* data, std::uint64_t length)> on_data;
    // Called once before a streamed body, status and headers filled; false stops.
    std::function<bool(int status, const Response& response)> on_response;
    // After every block that on_data accepted; total is the Content-Length or 0.
    std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
    // Looked at while the fetch waits (connect, handshake, every send and receive, in slices of
    // at most 100 ms); true abandons the fetch. The end of the run stops it as well.
    std::function<bool()> should_stop;
};

struct Response {
    int status = 0;       // of the final answer; 0 until a status line was read
    HeaderList headers;   // arrival order, names lower-cased, values trimmed
    std::string body;     // empty when the body was streamed
    std::string url;      // the URL that produced the final answer

    // The value of the first header whose stored name equals `lower_case_name`, or "".
    std::string Header(const std::string& lower_case_name) const;
};

// True: the final answer (any status, also a 3xx that was not followed) is in `response` and
// `error` is untouched. False: `error` holds one lower-case English sentence and `response` is
// untouched.
bool Fetch(const Request& request, Response& response, std::string& error);

// One answer's head, without the blank line that ends it: the status line and the header lines
// (names lower-cased, values trimmed, lines without a colon passed over) go into `response`.
// False with `error` naming `authority` when it is not HTTP or the status is malformed.
bool ParseResponseHead(const std::string& head, const std::string& authority, Response& response, std::string& error);
// Digits only, at most 64 bits: a sign would turn "-5" into a length near 2^64.
bool ReadContentLength(const std::string& text, std::uint64_t& length);

// Removes "authorization", "cookie" and "proxy-authorization" in any letter case.
void DropCredentialHeaders(HeaderList& headers);
// Leading spaces and tabs; trailing spaces, tabs, CR and LF.
std::string TrimBlanks(const std::string& text);
std::string UserAgent();
// 301, 302, 303, 307 and 308: the answers that a Location may turn into a redirect.
bool IsRedirectStatus(int status);

// The state of one chunked body. Lines, chunks and their CR LF may be split at any byte.
class ChunkedDecoder {
public:
    enum State : int { SizeLine = 0, ChunkData = 1, ChunkEnd = 2, Trailer = 3, Done = 4 };

    // Appends the decoded bytes to `output`; false with `error` on a malformed body.
    bool Feed(const char* bytes, std::size_t count, std::string& output, std::string& error);
    int state() const { return state_; }

private:
    int state_ = SizeLine;
    std::string line_;
    std::uint64_t due_ = 0;
};

}  // namespace Http
