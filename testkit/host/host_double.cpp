/*
 * Plays the host end of a polling bridge for tests. The web server hands each request to Handle,
 * which lets Poll check a POST, store its new events and answer with an acknowledgement and at
 * most one queued command. Breaches of the protocol are collected as texts for Violations to
 * return instead of being thrown. Tests queue commands, change the mode and wait for events from
 * other threads, so this state is shared under one mutex, and Handle wakes the waiters after each
 * poll.
 */
#include "testkit/host_double.h"

#include <chrono>
#include <stdexcept>

#include <openssl/rand.h>

#include "testkit/web_server.h"

namespace testkit {
namespace {

constexpr const char* kPath = "/v1/korvat-bridge";
// The limits named Units count UTF-16 code units, as Utf16Units does; kLogLines counts array
// entries.
constexpr std::size_t kErrorUnits = 2048;
constexpr std::size_t kStateUnits = 80;
constexpr std::size_t kDetailUnits = 4096;
constexpr std::size_t kLogLines = 100;
constexpr std::size_t kLogLineUnits = 2048;

// The 32 random bytes become 64 hex digits, high half first, so 0xA7 gives "a7".
std::string MakeNonce() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("host double: no random bytes for the nonce");
    static const char* digits = "0123456789abcdef";
    std::string nonce;
    for (unsigned char b : raw) {
        nonce += digits[b >> 4];
        nonce += digits[b & 15];
    }
    return nonce;
}

// The member names of an object, in order.
std::vector<std::string> Keys(const HostJson& object) {
    // The callers compare the whole list, so a missing, extra or misplaced member fails. This
    // relies on HostJson keeping the order of the text, as "schema" before "events" is not
    // alphabetical.
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

bool IsTextWithin(const HostJson& value, std::size_t units) {
    return value.is_string() && Utf16Units(value.get<std::string>()) <= units;
}

// Cross-origin headers: the page's origin is the application's own, not the endpoint's.
WebHeaders Cors(const WebRequest& request) {
    const std::string origin = request.Header("Origin");
    return {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin}, {"Vary", "Origin"}};
}

WebAnswer Json(int status, const HostJson& body, const WebRequest& request) {
    WebHeaders headers = Cors(request);
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Cache-Control", "no-store");
    return WebAnswer::Status(status, body.dump(), headers);
}

}  // namespace

// Counts from the lead bytes alone: a letter, a euro sign and an emoji take 1, 3 and 4 bytes in
// UTF-8 and give 1 + 1 + 2 = 4 units. Malformed text is not detected.
std::size_t Utf16Units(const std::string& text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
    }
    return units;
}

HostDouble::HostDouble() : nonce_(MakeNonce()) {
    server_ = std::make_unique<WebServer>([this](const WebRequest& request) { return Handle(request); });
}

// Stopped first, because the handler captures this and uses the other members.
HostDouble::~HostDouble() { server_->Stop(); }

std::uint16_t HostDouble::port() const { return server_->port(); }

std::string HostDouble::Link() const {
    return "korvat://dravine-bridge/" + nonce_ + "?port=" + std::to_string(port());
}

// The command goes out in that many successive replies; with 1 or less it goes out once, as Poll
// counts down after using it.
void HostDouble::Send(HostJson command, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.emplace_back(std::move(command), times);
}

void HostDouble::SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

void HostDouble::SetObserver(std::function<void(const HostJson&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

// A pattern needs only some of the members: {"kind": "exit"} matches every exit event, and an
// empty object matches any event. Nested values must be equal as a whole.
bool HostDouble::Matches(const HostJson& event, const HostJson& pattern) {
    if (!event.is_object() || !pattern.is_object()) return false;
    for (auto it = pattern.begin(); it != pattern.end(); ++it) {
        const auto found = event.find(it.key());
        if (found == event.end() || *found != it.value()) return false;
    }
    return true;
}

// The last argument is an index into events_, where event number n is at n - 1, and events already
// stored match without waiting. The deadline is fixed once, so unrelated events do not prolong the
// wait.
std::optional<HostJson> HostDouble::WaitForEvent(const HostJson& pattern, int timeout_ms, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::size_t i = from;; ++i) {
        while (i >= events_.size()) {
            // The second look at the size catches an event that arrived just as the time ran out.
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && i >= events_.size()) return std::nullopt;
        }
        if (Matches(events_[i], pattern)) return events_[i];
    }
}

std::vector<HostJson> HostDouble::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::string> HostDouble::Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

std::size_t HostDouble::Polls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
}

std::size_t HostDouble::Preflights() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return preflights_;
}

// Takes no lock: the caller must already hold the mutex, as Poll and CheckEvent do.
void HostDouble::Violation(std::string text) { violations_.push_back(std::move(text)); }

WebAnswer HostDouble::Handle(const WebRequest& request) {
    std::vector<HostJson> fresh;
    std::function<void(const HostJson&)> observer;
    WebAnswer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both modes act before any count or check, so such a request leaves no trace in Polls or
        // Preflights.
        if (mode_ == Mode::Refuse) return WebAnswer::Raw("", WebAnswer::Ending::Reset);
        if (mode_ == Mode::Stall) return WebAnswer::Raw("", WebAnswer::Ending::Stall);
        // A browser page sends this request first because of the custom header, so it is answered
        // here and not taken for a bad poll.
        if (request.method == "OPTIONS") {
            ++preflights_;
            WebHeaders headers = Cors(request);
            headers.emplace_back("Access-Control-Allow-Methods", "POST");
            headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, X-Dravine-Bridge");
            headers.emplace_back("Access-Control-Max-Age", "600");
            return WebAnswer::Status(204, "", headers);
        }
        answer = Poll(request, fresh);
        observer = observer_;
    }
    arrived_.notify_all();
    // The observer runs after the lock is released, so it may call Send or Events without a
    // deadlock. It sees the new events before the reply goes back.
    if (observer)
        for (const auto& event : fresh) observer(event);
    return answer;
}

// One POST, under the lock: checks it, records its new events and builds the reply.
WebAnswer HostDouble::Poll(const WebRequest& request, std::vector<HostJson>& fresh) {
    if (request.method != "POST" || request.target != kPath) {
        Violation("a " + request.method + " request for " + request.target);
        return WebAnswer::Status(404);
    }
    ++polls_;
    if (request.Header("X-Dravine-Bridge") != nonce_) {
        Violation("a poll without the nonce header (\"" + request.Header("X-Dravine-Bridge") + "\")");
        return Json(403, {{"error", "nonce"}}, request);
    }
    const std::string type = request.Header("Content-Type");
    // A wrong type is noted but the poll goes on. The prefix test admits parameters such as a
    // charset.
    if (type != "application/json" && type.rfind("application/json;", 0) != 0) Violation("a poll of the content type \"" + type + "\"");
    // Nothing of the body has been read yet, so its events are neither stored nor acknowledged.
    if (mode_ == Mode::Fail) return Json(500, {{"error", "scripted failure"}}, request);

    HostJson body;
    try {
        body = HostJson::parse(request.body);
    } catch (const std::exception& e) {
        Violation(std::string("a poll whose body is not JSON: ") + e.what());
        return Json(400, {{"error", "body"}}, request);
    }
    // The key comparison comes before the member lookups and proves that the members exist.
    if (!body.is_object() || Keys(body) != std::vector<std::string>{"schema", "events"} || body["schema"] != 1 ||
        !body["events"].is_array()) {
        Violation("a poll body of another schema: " + body.dump());
        return Json(400, {{"error", "schema"}}, request);
    }
    const HostJson& events = body["events"];
    // Gap-free: the events of one request follow each other, the first is at most one past what
    // has arrived, and an event sent again is the same event.
    std::uint64_t expected = 0;
    for (const auto& event : events) {
        if (!event.is_object() || !event.contains("sequence") || !event["sequence"].is_number_unsigned() ||
            event["sequence"].get<std::uint64_t>() == 0) {
            Violation("an event without a number: " + event.dump());
            return Json(400, {{"error", "event"}}, request);
        }
        const auto number = event["sequence"].get<std::uint64_t>();
        if (expected == 0 && number > acked_ + 1)
            Violation("event " + std::to_string(number) + " comes first, but only " + std::to_string(acked_) +
                      " were acknowledged");
        if (expected != 0 && number != expected)
            Violation("event " + std::to_string(number) + " where " + std::to_string(expected) + " was due");
        expected = number + 1;
        // With five events stored, a request of 4, 5 and 6 has 4 and 5 compared with the stored
        // ones and 6 appended. A number further ahead is reported and not stored, which keeps
        // event n at index n - 1.
        if (number <= events_.size()) {
            if (events_[number - 1] != event) Violation("event " + std::to_string(number) + " changed: " + event.dump());
        } else if (number == events_.size() + 1) {
            CheckEvent(event);
            events_.push_back(event);
            fresh.push_back(event);
        }
    }
    // The acknowledgement is cumulative: it is the number of the last stored event, not of the
    // last one sent.
    acked_ = events_.size();
    HostJson reply = {{"ack", acked_}, {"command", nullptr}};
    if (!commands_.empty()) {
        reply["command"] = commands_.front().first;
        if (--commands_.front().second <= 0) commands_.pop_front();
    }
    return Json(200, reply, request);
}

// The fields of each kind, in order, with their types and limits.
void HostDouble::CheckEvent(const HostJson& event) {
    const auto number = event["sequence"].get<std::uint64_t>();
    const auto keys = Keys(event);
    const std::string kind = event.contains("kind") && event["kind"].is_string() ? event["kind"].get<std::string>() : "";
    bool ok = false;
    if (number == 1 && kind != "ready") Violation("the first event is not \"ready\": " + event.dump());
    if (kind == "ready") {
        ok = number == 1 && keys == std::vector<std::string>{"sequence", "kind", "schema"} && event["schema"] == 1;
    } else if (kind == "reply") {
        // A missing ok becomes null here and counts as not good; the key comparison then fails
        // before event["ok"] is read again.
        const bool good = event.value("ok", HostJson()).is_boolean() && event["ok"].get<bool>();
        ok = good ? keys == std::vector<std::string>{"sequence", "kind", "id", "ok", "result"}
                  : keys == std::vector<std::string>{"sequence", "kind", "id", "ok", "error"} &&
                        event["ok"] == false && IsTextWithin(event["error"], kErrorUnits);
    } else if (kind == "status") {
        ok = keys == std::vector<std::string>{"sequence", "kind", "sessionId", "state", "detail"} &&
             event["sessionId"].is_string() && IsTextWithin(event["state"], kStateUnits) &&
             IsTextWithin(event["detail"], kDetailUnits);
    } else if (kind == "exit") {
        ok = keys == std::vector<std::string>{"sequence", "kind", "sessionId", "code", "log"} &&
             event["sessionId"].is_string() && event["code"].is_number_integer() && event["log"].is_array() &&
             event["log"].size() <= kLogLines;
        if (ok)
            for (const auto& line : event["log"]) ok = ok && IsTextWithin(line, kLogLineUnits);
    }
    // An unknown kind ends here too, as ok is still false. Poll stores the event all the same.
    if (!ok) Violation("an event of another form: " + event.dump());
}

}  // namespace testkit
