/*
 * Plays the sign-in and permit service over HTTPS: a client exchanges a refresh token for an
 * access token, then asks for tickets and permits as an account or as a guest. Handle receives
 * each request and takes the first answer it finds among silence, queued answers, the path's
 * script, the release routes and the built-in endpoints. The caller steers those choices and can
 * read back what was issued. One mutex guards the steering and token tables; it is not recursive,
 * so Handle releases it before a script or an endpoint runs.
 */
#include "testkit/directory_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace testkit {
namespace {

std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that a byte of 0x80 or more cannot become a negative index;
    // 0xAF gives 10 and 15, hence "af".
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Tables and routes are keyed by the path alone: "/a?b=1" becomes "/a". Without a '?' find returns
// npos and the whole target is kept.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

WebAnswer Json(int status, const nlohmann::json& body) {
    return WebAnswer::Status(status, body.dump(), {{"Content-Type", "application/json"}});
}

WebServerOptions TlsOptions(const TestCa& ca) {
    PemPair leaf = ca.IssueLocalhost();
    WebServerOptions o;
    o.tls = true;
    o.cert_pem = leaf.cert;
    o.key_pem = leaf.key;
    return o;
}

}  // namespace

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

WebAnswer ProblemAnswer(int status, const nlohmann::json& problem, const WebHeaders& extra) {
    WebHeaders headers = {{"Content-Type", "application/problem+json"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return WebAnswer::Status(status, problem.dump(), headers);
}

DirectoryServer::DirectoryServer(const TestCa& ca, PermitMinter minter)
    : minter_(std::move(minter)), web_([this](const WebRequest& r) { return Handle(r); }, TlsOptions(ca)) {}

std::string DirectoryServer::BaseUrl() const { return web_.Url("", "localhost"); }

std::string DirectoryServer::IssueRefreshToken(std::int64_t account_id, const std::string& username) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string token = refresh_prefix + RandomHex(16);
    refresh_tokens_[token] = {account_id, username};
    issued_tokens_.push_back(token);
    return token;
}

// Queued answers are used once each, oldest first, before the path's script. The key must have no
// query, since Handle looks up PathOf's result.
void DirectoryServer::Queue(const std::string& path, WebAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[path].push_back(std::move(answer));
}

// A path has one script, so a second call replaces the first. A script that returns nullopt
// declines the request, which then goes on to the release routes and the built-in endpoints.
void DirectoryServer::Script(const std::string& path,
                             std::function<std::optional<WebAnswer>(const WebRequest&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[path] = std::move(handler);
}

void DirectoryServer::Delay(const std::string& path, int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[path] = ms;
}

void DirectoryServer::Silence(const std::string& path, bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent) silent_.insert(path);
    else silent_.erase(path);
}

// Takes no lock itself because Script does. The refusal fills the path's script slot and repeats
// until it is replaced or ClearScripts runs; queued answers still go first.
void DirectoryServer::Refuse(const std::string& path, int status, const nlohmann::json& problem,
                             const WebHeaders& extra) {
    WebAnswer answer = ProblemAnswer(status, problem, extra);
    Script(path, [answer](const WebRequest&) { return std::optional<WebAnswer>(answer); });
}

// Drops the steering only: tokens, issued permits and expiry marks stay, so a signed-in client
// remains signed in.
void DirectoryServer::ClearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.clear();
    scripts_.clear();
    delays_.clear();
    silent_.clear();
}

std::vector<WebRequest> DirectoryServer::Requests(const std::string& path) const {
    std::vector<WebRequest> all = web_.Requests(), out;
    for (auto& r : all)
        if (path.empty() || PathOf(r.target) == path) out.push_back(std::move(r));
    return out;
}

std::string DirectoryServer::LastAccessToken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_access_token_;
}

// Marks the access tokens known now; one issued by a later Refresh is not in the set and works.
// Refresh tokens are untouched, so a client can recover by refreshing.
void DirectoryServer::ExpireAccessTokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, account] : access_tokens_) expired_access_tokens_.insert(token);
}

std::vector<std::string> DirectoryServer::IssuedTokens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_tokens_;
}

std::vector<std::string> DirectoryServer::IssuedPermits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_permits_;
}

WebAnswer DirectoryServer::Handle(const WebRequest& request) {
    const std::string path = PathOf(request.target);
    std::optional<WebAnswer> answer;
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay = delays_.count(path) ? delays_[path] : 0;
        // Silence wins over everything else: the return comes before the queue is read, so queued
        // answers are kept for later, and no delay is added.
        if (silent_.count(path)) {
            WebAnswer stall;
            stall.ending = WebAnswer::Ending::Stall;
            return stall;
        }
        if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
            answer = std::move(q->second.front());
            q->second.erase(q->second.begin());
        }
    }
    if (!answer) {
        // The script is copied under the lock and called after its release, so it may call Queue
        // or Script on this server without deadlock, and the copy survives a ClearScripts
        // meanwhile.
        std::function<std::optional<WebAnswer>(const WebRequest&)> script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto s = scripts_.find(path); s != scripts_.end()) script = s->second;
        }
        if (script) answer = script(request);
    }
    if (!answer) answer = releases_.Handle(request, path, web_.port());
    if (!answer) {
        // This GET route has to come before the method test. After it, a GET of kRefreshPath or of
        // an unknown path gives 405, while a POST to an unknown path gives 404.
        if (request.method == "GET" && path == kModReleasePath) answer = ModRelease(request);
        else if (request.method != "POST") answer = ProblemAnswer(405, {{"code", "method_not_allowed"}});
        else if (path == kRefreshPath) answer = Refresh(request);
        else if (path == kTicketsPath) answer = Ticket(request);
        else if (path == kPermitsPath) answer = Permit(request);
        else answer = ProblemAnswer(404, {{"code", "not_found"}, {"detail", "No such endpoint."}});
    }
    // The pause goes in front of the answer's own steps, and queued and scripted answers get it
    // too.
    if (delay > 0) answer->steps.insert(answer->steps.begin(), WebAnswer::Step{WebAnswer::Step::Kind::Pause, "", 0, delay});
    return *answer;
}

WebAnswer DirectoryServer::Refresh(const WebRequest& request) {
    // With exceptions off, malformed JSON gives a discarded value that is not an object. That, a
    // missing field and a non-string field all end as an empty token, which matches no entry
    // because issued tokens hold 32 hex digits.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    std::string token = body.is_object() && body.value("refresh_token", nlohmann::json()).is_string()
                            ? body["refresh_token"].get<std::string>()
                            : std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = refresh_tokens_.find(token);
    if (it == refresh_tokens_.end()) {
        bool reused = used_refresh_tokens_.count(token) > 0;
        return ProblemAnswer(401, {{"code", reused ? "session_revoked" : "token_invalid"},
                                   {"detail", reused ? "This sign-in was used elsewhere." : "Unknown sign-in."}});
    }
    Account account = it->second;
    // Each refresh token works once. Exchanging A marks A as used and hands out B; sending A again
    // gives session_revoked, while B goes on working.
    refresh_tokens_.erase(it);
    used_refresh_tokens_.insert(token);
    std::string rotated = refresh_prefix + RandomHex(16);
    refresh_tokens_[rotated] = account;
    std::string access = "acc-" + RandomHex(16);
    access_tokens_[access] = account;
    last_access_token_ = access;
    issued_tokens_.push_back(rotated);
    issued_tokens_.push_back(access);
    return Json(200, {{"access_token", access},
                      {"refresh_token", rotated},
                      {"expires_in", expires_in},
                      {"account", {{"account_id", account.id}, {"username", account.username}}}});
}

// The caller must hold mutex_. Without a Bearer header the result is empty and expired is false,
// which the endpoints treat as a guest. An unknown token counts as expired, so it gives 401 and is
// not taken for a guest.
std::optional<std::int64_t> DirectoryServer::BearerAccount(const WebRequest& request, bool& expired) const {
    expired = false;
    std::string auth = request.Header("Authorization");
    if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
    std::string token = auth.substr(7);
    auto it = access_tokens_.find(token);
    if (it == access_tokens_.end() || expired_access_tokens_.count(token)) {
        expired = true;
        return std::nullopt;
    }
    return it->second.id;
}

WebAnswer DirectoryServer::Ticket(const WebRequest& request) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mutex_);
    bool expired = false;
    std::optional<std::int64_t> account = BearerAccount(request, expired);
    if (expired) return ProblemAnswer(401, {{"code", "token_expired"}, {"detail", "The access token has expired."}});
    if (require_client_headers) {
        const std::string language = request.Header("Accept-Language");
        if (!request.HasHeader("Korvat-Install") || (language != "en" && language != "ru"))
            return ProblemAnswer(400, {{"code", "bad_headers"}, {"detail", "Korvat-Install and Accept-Language are needed."}});
    }
    // Exactly one member is allowed, a string host_id or a string address; giving both makes
    // size() 2 and is refused.
    const bool named = body.is_object() && body.contains("server") && body["server"].is_object() &&
                       body["server"].size() == 1 &&
                       (body["server"].value("host_id", nlohmann::json()).is_string() ||
                        body["server"].value("address", nlohmann::json()).is_string());
    if (!named) return ProblemAnswer(400, {{"code", "bad_request"}, {"detail", "A host id or an address is needed."}});
    std::string name = "Guest";
    if (account) {
        // BearerAccount gives only the id, so the name is found by searching the access tokens for
        // that account.
        for (const auto& [token, a] : access_tokens_)
            if (a.id == *account) name = a.username;
    }
    return Json(200, {{"ticket", "tkt-" + RandomHex(16)}, {"name", name}, {"as", account ? "account" : "guest"}});
}

WebAnswer DirectoryServer::Permit(const WebRequest& request) {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard<std::mutex> lock(mutex_);
    bool expired = false;
    std::optional<std::int64_t> account = BearerAccount(request, expired);
    if (expired) return ProblemAnswer(401, {{"code", "token_expired"}, {"detail", "The access token has expired."}});
    if (!body.is_object() || !body.value("host_id", nlohmann::json()).is_string() ||
        !body.value("public_key", nlohmann::json()).is_string())
        return ProblemAnswer(400, {{"code", "bad_request"}, {"detail", "A host id and a key are needed."}});
    std::string install = request.Header("Korvat-Install");
    std::string host = permit_host_override ? *permit_host_override : body["host_id"].get<std::string>();
    // A guest's subject depends only on the installation id, so it stays the same from permit to
    // permit: "guest:" and the first 16 of the digest's 64 hex digits.
    std::string sub = account ? std::to_string(*account) : "guest:" + Sha256Hex("guest" + install).substr(0, 16);
    nlohmann::json claims = minter_.PlayerClaims(host, body["public_key"].get<std::string>(), sub, !account, UnixNow());
    // The install claim: the digest of the installation's id, as the service keeps it.
    claims["install"] = Sha256Hex(install);
    std::string permit = minter_.Sign(claims);
    issued_permits_.push_back(permit);
    return Json(200, {{"permit", permit}});
}

}  // namespace testkit
