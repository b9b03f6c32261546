// The directory double's player side: the server list, the account, sign-out and the browser
// sign-in by device code.
#include <chrono>
#include <condition_variable>

#include "service_text.h"
#include "testkit/directory_server.h"

namespace testkit {

using directory_service::Json;
using directory_service::RandomHex;

// State of the player endpoints, guarded by the server's mutex_ and reached through Desk().
struct DirectoryServer::PlayerDesk {
    enum class State { Pending, Approved, Denied, Expired };
    struct Device {
        std::string user_code;
        State state = State::Pending;
        Account account;
        // Empty until the first token poll, so a first poll is never told to slow down.
        std::optional<std::chrono::steady_clock::time_point> last_poll;
    };
    // Raw JSON text, not a parsed value, because Player pastes it into the answer byte for byte.
    std::string items = "[]";
    std::map<std::int64_t, nlohmann::json> details;
    std::vector<std::string> logged_out;
    std::map<std::string, Device> devices;  // by device code
    std::vector<std::string> device_codes;
    std::vector<std::string> labels;
    bool hold = false;
    int held = 0;
    // Serves two kinds of waiter: a token poll waiting for hold to clear, and WaitForHeldApproval
    // waiting for held to rise. That is why changes are announced with notify_all; notify_one
    // could wake only the wrong one.
    std::condition_variable_any changed;
};

namespace {

// Parsing with exceptions off turns a malformed body into a discarded value, which is not an
// object, so TextMember then reads it as having no members.
nlohmann::json BodyOf(const WebRequest& request) { return nlohmann::json::parse(request.body, nullptr, false); }

// Gives an empty string for a missing member, a member that is not text, or a body that is not an
// object, so callers test for emptiness alone.
std::string TextMember(const nlohmann::json& body, const char* name) {
    return body.is_object() && body.value(name, nlohmann::json()).is_string() ? body[name].get<std::string>()
                                                                               : std::string();
}

WebAnswer DeviceProblem(const char* code) { return ProblemAnswer(400, {{"code", code}}); }

}  // namespace

// Creates the desk on first use. The check and the creation have no lock of their own, so the
// caller must hold mutex_.
DirectoryServer::PlayerDesk& DirectoryServer::Desk() const {
    if (!desk_) desk_ = std::make_shared<PlayerDesk>();
    return *desk_;
}

void DirectoryServer::SetServerItems(std::string items_text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Desk().items = std::move(items_text);
}

// The first 16 hex digits of the hash in quotes, 18 characters in all. Player builds the same tag
// for itself, and the two must stay alike or a comparison against this value fails.
std::string DirectoryServer::ServerEtag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return "\"" + Sha256Hex(Desk().items).substr(0, 16) + "\"";
}

// These members are laid over the account's own in the answer for kMePath, so one named "username"
// replaces the real name there.
void DirectoryServer::SetAccountDetails(std::int64_t account_id, nlohmann::json members) {
    std::lock_guard<std::mutex> lock(mutex_);
    Desk().details[account_id] = std::move(members);
}

std::vector<std::string> DirectoryServer::LoggedOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Desk().logged_out;
}

void DirectoryServer::ApproveDevice(const std::string& user_code, std::int64_t account_id,
                                    const std::string& username, std::vector<std::string> roles) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is keyed by device code while the caller knows only the user code, so every entry is
    // looked at. An unknown user code changes nothing.
    for (auto& [code, device] : Desk().devices)
        if (device.user_code == user_code) {
            device.state = PlayerDesk::State::Approved;
            device.account = {account_id, username, std::move(roles)};
        }
}

// The entry stays until the next token poll, which reports the denial and then removes it.
void DirectoryServer::DenyDevice(const std::string& user_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [code, device] : Desk().devices)
        if (device.user_code == user_code) device.state = PlayerDesk::State::Denied;
}

// Unlike a denied device, an expired one is not removed when polled, so each later poll that is
// not too early gets expired_token again.
void DirectoryServer::ExpireDevice(const std::string& user_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [code, device] : Desk().devices)
        if (device.user_code == user_code) device.state = PlayerDesk::State::Expired;
}

void DirectoryServer::HoldApprovals(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    Desk().hold = hold;
    Desk().changed.notify_all();
}

void DirectoryServer::ReleaseApprovals() { HoldApprovals(false); }

// Returns at once if a poll is already being held, and false if none arrives in time. A poll that
// passes straight through is not seen here, since it raises and lowers held without letting go of
// the mutex.
bool DirectoryServer::WaitForHeldApproval(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    PlayerDesk& desk = Desk();
    return desk.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return desk.held > 0; });
}

std::vector<std::string> DirectoryServer::IssuedDeviceCodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Desk().device_codes;
}

std::vector<std::string> DirectoryServer::DeviceLabels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Desk().labels;
}

// Returns nullopt when the path and method are not handled here. The mutex is held for the whole
// call, except while an approved poll waits, so nothing called from here may lock it again.
std::optional<WebAnswer> DirectoryServer::Player(const std::string& path, const WebRequest& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    PlayerDesk& desk = Desk();
    if (path == kServersPath && request.method == "GET") {
        // Worked out in place because ServerEtag would lock mutex_, which this call already holds.
        const std::string etag = "\"" + Sha256Hex(desk.items).substr(0, 16) + "\"";
        WebHeaders headers = {{"ETag", etag}};
        if (!viewer_country.empty()) headers.push_back({"X-Korvat-Viewer-Country", viewer_country});
        if (request.Header("If-None-Match") == etag) return WebAnswer::Status(304, "", headers);
        headers.push_back({"Content-Type", "application/json"});
        // Framed by hand, so that the items reach the client exactly as they were given.
        return WebAnswer::Status(200, "{\"version\": 1, \"items\":" + desk.items + ", \"count\": 0}", headers);
    }
    if (path == kMePath && request.method == "GET") {
        const std::string auth = request.Header("Authorization");
        // The prefix "Bearer " is 7 characters long, so "Bearer abc" gives "abc"; any other scheme
        // gives an empty token.
        const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
        // Checked before the known tokens, so a token in both sets is reported as expired.
        if (expired_access_tokens_.count(token))
            return ProblemAnswer(401, {{"code", "token_expired"}, {"detail", "The access token has expired."}});
        auto found = access_tokens_.find(token);
        if (found == access_tokens_.end())
            return ProblemAnswer(401, {{"code", "token_invalid"}, {"detail", "Unknown access token."}});
        const Account& a = found->second;
        nlohmann::json me = {{"account_id", a.id}, {"username", a.username}};
        if (!a.roles.empty()) me["roles"] = a.roles;
        if (auto d = desk.details.find(a.id); d != desk.details.end())
            for (const auto& [key, value] : d->second.items()) me[key] = value;
        return Json(200, me);
    }
    if (request.method != "POST") return std::nullopt;
    if (path == kLogoutPath) {
        const std::string token = TextMember(BodyOf(request), "refresh_token");
        // Every sign-out is noted, even with an unknown or empty token, and the answer is 204
        // either way. Only a token that was still live moves to the used set.
        desk.logged_out.push_back(token);
        if (refresh_tokens_.erase(token)) used_refresh_tokens_.insert(token);
        return WebAnswer::Status(204);
    }
    if (path == kDeviceStartPath) {
        nlohmann::json body = BodyOf(request);
        if (TextMember(body, "client") != "launcher" || TextMember(body, "label").empty())
            return ProblemAnswer(400, {{"code", "bad_request"}, {"detail", "A client and a label are needed."}});
        desk.labels.push_back(body["label"].get<std::string>());
        std::string code = "dvc-" + RandomHex(16);
        // Two bytes make four hex digits, so a user code looks like "3fa0-9c1e".
        std::string user = RandomHex(2) + "-" + RandomHex(2);
        desk.devices[code] = {user, PlayerDesk::State::Pending, {}, std::nullopt};
        desk.device_codes.push_back(code);
        return Json(200, {{"device_code", code},
                          {"user_code", user},
                          {"verification_uri", "https://korvat.test/device"},
                          {"verification_uri_complete", "https://korvat.test/device?code=" + user},
                          {"expires_in", 600},
                          {"interval", device_interval.load()}});
    }
    if (path == kDeviceTokenPath) {
        auto it = desk.devices.find(TextMember(BodyOf(request), "device_code"));
        if (it == desk.devices.end()) return DeviceProblem("invalid_grant");
        const auto now = std::chrono::steady_clock::now();
        const auto last = it->second.last_poll;
        // The time is stored even when the poll is refused, so polling too early starts the
        // interval afresh. With an interval of 5, polls at 0, 3 and 7 seconds get two slow_down
        // answers, as the last comes only 4 seconds after the one before.
        it->second.last_poll = now;
        const std::uint64_t interval = device_interval.load();
        if (interval > 0 && last && now - *last < std::chrono::seconds(interval))
            return DeviceProblem("slow_down");
        switch (it->second.state) {
        case PlayerDesk::State::Pending: return DeviceProblem("authorization_pending");
        case PlayerDesk::State::Denied: desk.devices.erase(it); return DeviceProblem("access_denied");
        case PlayerDesk::State::Expired: return DeviceProblem("expired_token");
        case PlayerDesk::State::Approved: break;
        }
        // The wait below releases the mutex, and another poll may erase this entry meanwhile,
        // which would leave the iterator dangling. The code is therefore copied here and looked up
        // again afterwards.
        const std::string code = it->first;
        ++desk.held;
        desk.changed.notify_all();
        // The result is ignored: after 30 seconds the poll goes on even if the hold was never
        // lifted.
        desk.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !desk.hold; });
        --desk.held;
        auto device = desk.devices.find(code);
        // A device code buys one session. If two polls for it were held together, the first to
        // wake erases the entry and the second ends here.
        if (device == desk.devices.end()) return DeviceProblem("invalid_grant");
        Account account = device->second.account;
        desk.devices.erase(device);
        return Json(200, IssueSessionLocked(account));
    }
    return std::nullopt;
}

}  // namespace testkit
