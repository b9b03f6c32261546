// The connection under the core's HTTP client: name lookup, TCP connect with a time-out, and for
// https a TLS 1.2+ client handshake verified against OpenSSL's default locations and the two
// "cacert.pem" files (beside the executable and in the launcher folder). Sends and receives
// wait in slices of at most 100 ms so that a stop reaches a fetch that waits for data.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include <openssl/types.h>

#include "common/openssl_holders.h"
#include "content/http_url.h"
#include "base/owned_socket.h"

namespace Http {

struct Request;
struct Response;

enum class ReceiveOutcome { Data, Closed, TimedOut, Broken, Stopped };

class Connection {
public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `should_stop` (may be empty) is looked at in every wait, beside the end of the run.
    // False leaves `error` set; whatever was opened stays for Close.
    bool Open(const Url& url, int connect_timeout_ms, int io_timeout_ms, std::string& error,
              std::function<bool()> should_stop = {});
    // True when every byte was written.
    bool Send(const char* data, std::size_t size);
    // At most `capacity` bytes; `got` is set for Data.
    ReceiveOutcome Receive(char* buffer, std::size_t capacity, std::size_t& got);
    // Frees the TLS state without a close notification, then shuts the socket down and closes it.
    void Close();
    // True once a wait was abandoned because of a stop.
    bool stopped() const { return stopped_; }
    // Bounds every wait from now on by one deadline `ms` from now, beside the I/O time-out of
    // each wait: a peer that sends a byte now and then keeps each wait short but must not hold
    // a whole step (the TLS handshake, an answer's head) for ever. 0 or less takes it away.
    void LimitStep(int ms);

    // One request and its answer on a new connection.
    static bool Exchange(const Request& request, const Url& url, Response& response, std::string& error);

private:
    enum class Wait { Ready, TimedOut, Stopped, Failed };
    Wait WaitFor(int poll_events);
    bool StopRequested();

    Net::OwnedSocket socket_;
    common::SslPtr ssl_;
    int io_timeout_ms_ = 0;
    std::chrono::steady_clock::time_point step_deadline_ = std::chrono::steady_clock::time_point::max();
    std::function<bool()> should_stop_;
    bool stopped_ = false;
};

// The process-wide client context, made once; null when making it failed (for good).
SSL_CTX* TlsContext();
// Adds the certificates of a PEM file to the store, up to the first block that does not read.
// A missing file adds nothing.
void AddPemFile(X509_STORE* store, const std::filesystem::path& path);
// The text of a failed receive: "no answer from <authority> within <s> s" or
// "the connection to <authority> broke <context>".
std::string IoErrorText(const Url& url, int io_timeout_ms, bool timed_out, const std::string& context);

}  // namespace Http
