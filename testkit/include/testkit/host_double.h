// The host program's double: the loopback endpoint that the launcher's bridge script polls.
// It makes a one-time nonce, listens on 127.0.0.1 on a free port, answers the browser's CORS
// preflight and each poll with the acknowledgement of what it has received and the next command
// of its script, and checks every request on the way: the method and path, the nonce header, the
// content type, the body's schema, the events' numbers (gap-free, each number always the same
// event) and each event's fields and limits. Every event is recorded once, in order, and handed
// to an optional observer. Its own small JSON handling; it knows nothing of the launcher's code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

class WebServer;
struct WebRequest;
struct WebAnswer;

// Events keep their members in the order they came, which the double checks.
using HostJson = nlohmann::ordered_json;

class HostDouble {
public:
    // How the endpoint answers.
    enum class Mode {
        Answer,  // acknowledges and hands out commands
        Refuse,  // resets each connection at once, as a host that has gone away
        Stall,   // reads the request and never answers
        Fail,    // answers every poll with status 500
    };

    HostDouble();
    ~HostDouble();
    HostDouble(const HostDouble&) = delete;
    HostDouble& operator=(const HostDouble&) = delete;

    const std::string& nonce() const { return nonce_; }
    std::uint16_t port() const;
    // The link that starts the launcher: korvat://dravine-bridge/<nonce>?port=<port>.
    std::string Link() const;

    // The command goes out in the next `times` replies (more than once: the host repeats it).
    void Send(HostJson command, int times = 1);
    void SetMode(Mode mode);
    // Called with each new event, on the thread that read it, without the double's lock.
    void SetObserver(std::function<void(const HostJson&)> observer);

    // The first event, from `from` on (an index into Events()), that holds every member of
    // `pattern` with an equal value; empty when none arrived within timeout_ms.
    std::optional<HostJson> WaitForEvent(const HostJson& pattern, int timeout_ms, std::size_t from = 0);
    std::vector<HostJson> Events() const;
    std::vector<std::string> Violations() const;
    std::size_t Polls() const;       // POST requests to the endpoint
    std::size_t Preflights() const;  // OPTIONS requests answered

    // True when every member of `pattern` is in `event` with an equal value.
    static bool Matches(const HostJson& event, const HostJson& pattern);

private:
    WebAnswer Handle(const WebRequest& request);
    WebAnswer Poll(const WebRequest& request, std::vector<HostJson>& fresh);
    void CheckEvent(const HostJson& event);
    void Violation(std::string text);

    std::string nonce_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    Mode mode_ = Mode::Answer;
    std::deque<std::pair<HostJson, int>> commands_;
    std::vector<HostJson> events_;  // events_[i] has the number i + 1
    std::vector<std::string> violations_;
    std::size_t acked_ = 0;  // the last acknowledgement sent
    std::size_t polls_ = 0;
    std::size_t preflights_ = 0;
    std::function<void(const HostJson&)> observer_;
    std::unique_ptr<WebServer> server_;  // last: it calls Handle until it is gone
};

// UTF-16 code units of a UTF-8 text (a sequence that is not UTF-8 counts one unit a byte).
std::size_t Utf16Units(const std::string& text);

}  // namespace testkit
