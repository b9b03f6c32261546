/*
 * Talks to the directory over HTTP, keeping an access token fresh from a stored refresh token and
 * fetching play tickets with it. RequestTicket goes through EnsureSignedIn to Refresh, whose
 * successful reply is taken in by AcceptTokens before the ticket request is posted. mutex_ guards
 * the tokens, expiry, account and install id; Refresh holds it during its network exchange, while
 * ticket requests run without it. The private helpers expect it to be held already and must not
 * lock it again, as it is not recursive.
 */
#include "directory/client.h"

#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "content/http_client.h"
#include "korvat/refresh_lock.h"
#include "directory/settings.h"
#include "base/log.h"
#include "base/timings.h"
#include "base/text.h"

namespace Directory {
namespace {

constexpr int kMaxRedirects = 5;
constexpr std::uint64_t kMaxReplyBody = 8388608;
constexpr int kDefaultExpiresIn = 900;
// Taken off the token's lifetime so that it is renewed before it really expires: the default 900
// seconds count as 840.
constexpr int kExpiryMarginSeconds = 60;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::mutex g_shared_mutex;
std::unique_ptr<Client> g_shared;

}  // namespace

void ResetSharedClient() {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    // Destroys the client, so no reference obtained from Shared() may still be in use. The next
    // Shared() builds a new one from the settings current at that time.
    g_shared.reset();
}

Client& Shared() {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    if (!g_shared) {
        g_shared = std::make_unique<Client>(CurrentSettings().base_url, EntryStore(kRefreshTokenEntry),
                                            EntryStore(kInstallIdEntry), EntryStore(kAccountIdEntry));
    }
    // The reference outlives the lock, which protects only the creation and the pointer, not the
    // use of the client.
    return *g_shared;
}

std::string NormalizeBaseUrl(const std::string& base) {
    std::size_t begin = 0, end = base.size();
    while (begin < end && IsBlank(base[begin])) ++begin;
    while (end > begin && IsBlank(base[end - 1])) --end;
    // Blanks go first, since a trailing blank would hide the slashes behind it: " host/api// "
    // becomes "host/api".
    std::string url = base.substr(begin, end - begin);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The length limit bounds the dashes, which IsInstallIdText does not count: 64 hex digits leave
// room for 8 of them.
bool IsValidInstallId(const std::string& id) { return id.size() <= 72 && IsInstallIdText(id); }

bool IsInstallIdText(const std::string& id) {
    std::size_t hex = 0;
    for (char c : id) {
        bool is_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (is_hex) ++hex;
        else if (c != '-') return false;
    }
    return hex >= 16 && hex <= 64;
}

std::string NewInstallId() {
    unsigned char bytes[16];
    // An empty result tells the caller that no id could be made. On success, 16 bytes give 32 hex
    // digits, within the accepted 16 to 64.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return HexLower(bytes, sizeof bytes);
}

// The members of a store may be empty functions, so the methods below test each one before calling
// it.
Client::Client(std::string base_url, SecretStore refresh_token_store, SecretStore install_id_store,
               SecretStore account_id_store)
    : base_url_(NormalizeBaseUrl(base_url)),
      refresh_token_store_(std::move(refresh_token_store)),
      install_id_store_(std::move(install_id_store)),
      account_id_store_(std::move(account_id_store)) {}

Reply Client::Send(const std::string& method, const std::string& path, const std::string& body,
                   const HeaderList& headers) const {
    Http::Request request;
    request.method = method;
    // The base has no trailing slash, so path has to begin with one.
    request.url = base_url_ + path;
    if (method == "POST") request.headers.emplace_back("Content-Type", "application/json");
    for (const auto& h : headers) request.headers.push_back(h);
    request.body = body;
    request.connect_timeout_ms = Core::GetTimings().directory_connect_timeout_ms;
    request.io_timeout_ms = Core::GetTimings().directory_io_timeout_ms;
    request.max_redirects = kMaxRedirects;
    request.max_body = kMaxReplyBody;

    Reply reply;
    Http::Response response;
    std::string error;
    // On a transport failure received stays unset and only detail is filled. Callers therefore
    // test received before they trust a status.
    if (!Http::Fetch(request, response, error)) {
        reply.detail = error;
        return reply;
    }
    reply.received = true;
    reply.status = response.status;
    reply.etag = response.Header("etag");
    reply.body = std::move(response.body);
    if (!reply.body.empty()) {
        reply.json = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        // A body that is not JSON becomes null instead of an error, so the status still decides
        // the outcome and later lookups find no fields.
        if (reply.json.is_discarded()) reply.json = nullptr;
    }
    if (reply.status < 200 || reply.status > 299) {
        if (reply.json.is_object()) Reply::ReadProblem(reply.json, reply);
        // A delay given in the problem body takes precedence; the header is consulted only when
        // the body left it at zero.
        if (reply.retry_after == 0) reply.retry_after = RetryAfterHeader(response.Header("retry-after"));
    }
    return reply;
}

Reply Client::Post(const std::string& path, const nlohmann::json& value, const HeaderList& headers) const {
    // With the replace handler, invalid UTF-8 in a value is sent as the replacement character; the
    // default handler would throw.
    std::string body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Send("POST", path, body, headers);
}

std::optional<std::string> Client::StoredRefreshToken() {
    if (!refresh_token_store_.read) return std::nullopt;
    SecretValue stored = refresh_token_store_.read();
    if (stored.failed()) {
        // Not the same as nothing stored: the entry is left alone so the shell's sign-in survives.
        Log::Warn("(Auth) " + stored.error);
        return std::nullopt;
    }
    if (!stored.has_value()) return std::nullopt;
    const std::string& prefix = CurrentSettings().refresh_token_prefix;
    // A stored text without the expected form cannot be used for a refresh. It is erased together
    // with the account id, so that later calls find a plain signed-out state.
    if (stored.value.size() >= 5 && stored.value.compare(0, prefix.size(), prefix) == 0) return stored.value;
    if (refresh_token_store_.erase) refresh_token_store_.erase();
    if (account_id_store_.erase) account_id_store_.erase();
    return std::nullopt;
}

std::string Client::InstallId() {
    // Once an id is settled it is reused for the life of this client, without reading the store
    // again.
    if (!install_id_.empty()) return install_id_;
    SecretValue stored;
    if (install_id_store_.read) stored = install_id_store_.read();
    if (stored.failed()) {
        // A failed read must not create a new id over the real one: requests go without the
        // header this time, and the next call reads again.
        if (!install_id_read_failed_logged_) Log::Warn("(Auth) " + stored.error);
        install_id_read_failed_logged_ = true;
        return {};
    }
    // An entry that is present but malformed falls through and is overwritten by a new id, unlike
    // one that could not be read.
    if (stored.has_value() && IsValidInstallId(stored.value)) {
        install_id_ = stored.value;
        return install_id_;
    }
    std::string fresh = NewInstallId();
    if (fresh.empty()) return {};
    std::string error;
    if (install_id_store_.write && install_id_store_.write(fresh, error)) {
        // Reading back lets an id that another writer stored in the meantime win, so both use the
        // same one. If nothing valid comes back, the new id is kept.
        SecretValue back = install_id_store_.read ? install_id_store_.read() : SecretValue::NotStored();
        install_id_ = back.has_value() && IsValidInstallId(back.value) ? back.value : fresh;
    } else {
        if (!error.empty()) Log::Warn("(Auth) " + error);
        // An id that could not be saved still serves this client, so its requests stay consistent
        // until the process ends.
        install_id_ = fresh;
    }
    return install_id_;
}

// Takes over a successful refresh reply in a fixed order: stored account id erased, refresh token
// saved, memory updated, account id saved, access token set. The last step is reached only if the
// others succeeded, so a token in access_token_ implies a complete sign-in.
bool Client::AcceptTokens(const nlohmann::json& reply, std::string& error) {
    std::string access = JsonString(reply, "access_token");
    if (access.empty()) {
        error = "the directory answered without an access token";
        return false;
    }
    // Erased before the new refresh token is written, so an interruption cannot leave an account
    // id beside a token of another account.
    if (account_id_store_.erase) account_id_store_.erase();
    bool failed = false;
    std::string refresh = JsonString(reply, "refresh_token");
    // A reply without a refresh token leaves the stored one in place. A failed write stops here,
    // before the account fields in memory change.
    if (!refresh.empty() && refresh_token_store_.write) {
        if (!refresh_token_store_.write(refresh, error)) return false;
    }
    account_id_ = 0;
    username_.clear();

    std::int64_t expires_in = kDefaultExpiresIn;
    if (reply.is_object()) {
        auto it = reply.find("expires_in");
        if (it != reply.end() && it->is_number_integer()) {
            if (it->is_number_unsigned()) {
                auto u = it->get<std::uint64_t>();
                // Clamped to the 32-bit range, so a huge lifetime cannot overflow the time
                // arithmetic below: 3000000000 becomes 2147483647.
                expires_in = u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                 ? std::numeric_limits<std::int32_t>::max()
                                 : static_cast<std::int64_t>(u);
            } else {
                auto v = it->get<std::int64_t>();
                expires_in = std::max<std::int64_t>(std::numeric_limits<std::int32_t>::min(),
                                                    std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
            }
        }
        auto account = reply.find("account");
        if (account != reply.end() && account->is_object()) {
            auto id = account->find("account_id");
            if (id != account->end() && id->is_number_integer()) {
                // An unsigned id beyond the signed 64-bit range would wrap, so it becomes 0 and is
                // treated below as no identity.
                account_id_ = id->is_number_unsigned() &&
                                      id->get<std::uint64_t>() >
                                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                  ? 0
                                  : id->get<std::int64_t>();
            }
            std::string name = JsonString(*account, "username");
            if (!name.empty()) username_ = name;
        }
    }
    // Never earlier than now: a lifetime of 45 seconds minus the margin of 60 gives 0, so the
    // token is accepted but the next Refresh renews it.
    expiry_ = std::chrono::steady_clock::now() +
              std::chrono::seconds(std::max<std::int64_t>(0, expires_in - kExpiryMarginSeconds));

    if (account_id_store_.write) {
        // A positive account id is demanded only when there is a place to store it; without a
        // write function the sign-in passes with id 0.
        if (account_id_ <= 0) failed = true;
        else if (!account_id_store_.write(std::to_string(account_id_), error)) failed = true;
    }
    if (failed) {
        // A sign-in whose account cannot be recorded is dropped entirely, including the refresh
        // token saved above, so the store does not hold half of it.
        if (refresh_token_store_.erase) refresh_token_store_.erase();
        access_token_.clear();
        if (error.empty()) error = "the directory answered without an account identity";
        return false;
    }
    access_token_ = access;
    return true;
}

RefreshResult Client::Refresh(std::string& error) {
    {
        // A token that is still valid is answered without waiting for the shared refresh lock.
        // This scope ends first because the order is refresh lock, then mutex_; taking them the
        // other way round could deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!access_token_.empty() && std::chrono::steady_clock::now() < expiry_) return RefreshResult::Ok;
    }
    // The shell in this process rotates the same stored token: one refresh at a time across
    // both halves, and the stored token is read again below once the lock is held.
    RefreshLock::Guard refreshing(SharedRefreshLock());
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because another thread may have finished a refresh while this one waited,
    // which makes a second exchange needless.
    if (!access_token_.empty() && std::chrono::steady_clock::now() < expiry_) return RefreshResult::Ok;
    // Cleared before the attempt, so any failure below leaves no outdated token for AccessToken to
    // hand out.
    access_token_.clear();
    std::optional<std::string> refresh = StoredRefreshToken();
    if (!refresh) {
        error = "not signed in";
        return RefreshResult::NotSignedIn;
    }
    HeaderList headers;
    // Without an id the request still goes out, just without this header.
    if (std::string id = InstallId(); !id.empty()) headers.emplace_back("Korvat-Install", id);
    Reply reply = Post("/v1/sessions/refresh", nlohmann::json{{"refresh_token", *refresh}}, headers);
    if (reply.ok()) {
        error.clear();
        return AcceptTokens(reply.json, error) ? RefreshResult::Ok : RefreshResult::Failed;
    }
    // Only a 401 with one of these codes proves the sign-in dead and erases it. Other failures,
    // including a 401 with another code, keep the stored token for a later attempt.
    if (reply.received && reply.status == 401 &&
        (reply.code == "session_expired" || reply.code == "session_revoked" || reply.code == "token_invalid")) {
        if (refresh_token_store_.erase) refresh_token_store_.erase();
        if (account_id_store_.erase) account_id_store_.erase();
        account_id_ = 0;
        username_.clear();
        error = "the sign-in has ended (" + reply.ErrorText() + ")";
        return RefreshResult::SignInEnded;
    }
    error = reply.ErrorText();
    return reply.IsRetryable() ? RefreshResult::FailedRetryable : RefreshResult::Failed;
}

std::string Client::StoredAccountId() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!account_id_store_.read) return {};
    SecretValue stored = account_id_store_.read();
    if (stored.failed()) Log::Warn("(Auth) " + stored.error);
    return stored.has_value() ? stored.value : std::string();
}

bool Client::HasSignIn() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An expired access token counts as well, since this asks whether a sign-in exists and not
    // whether it is usable right now.
    if (!access_token_.empty()) return true;
    return StoredRefreshToken().has_value();
}

std::string Client::AccessToken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return access_token_;
}

std::pair<std::int64_t, std::string> Client::Account() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {account_id_, username_};
}

HeaderList Client::AuthHeaders(const std::string& access_token) {
    std::string id;
    {
        // Locks only for the install id, so callers must not hold mutex_ when they call this.
        std::lock_guard<std::mutex> lock(mutex_);
        id = InstallId();
    }
    HeaderList headers;
    if (!id.empty()) headers.emplace_back("Korvat-Install", id);
    if (!access_token.empty()) headers.emplace_back("Authorization", "Bearer " + access_token);
    return headers;
}

// Returning true means the request may go ahead, not that there is a token: guests and signed-out
// users get true with an empty token. Only a sign-in that exists but cannot be refreshed gives
// false, with failure telling whether a retry makes sense.
bool Client::EnsureSignedIn(std::string& token, std::string& error, TicketFailure& failure) {
    token.clear();
    if (IsGuest()) return true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool signed_in = !access_token_.empty() || StoredRefreshToken().has_value();
        if (!signed_in) return true;
    }
    switch (Refresh(error)) {
    case RefreshResult::Ok:
        token = AccessToken();
        return true;
    // The stored token can disappear between the check above and Refresh, for instance when the
    // shell signs out; the request then goes on without one.
    case RefreshResult::NotSignedIn:
        return true;
    case RefreshResult::SignInEnded:
        error += ": sign in again, or join as a guest";
        failure = TicketFailure::Refused;
        return false;
    case RefreshResult::Failed:
        failure = TicketFailure::Refused;
        return false;
    case RefreshResult::FailedRetryable:
        failure = TicketFailure::Transient;
        return false;
    }
    return false;
}

bool Client::RequestTicket(const std::string& host_id, PlayTicket& ticket, std::string& error,
                           TicketFailure& failure) {
    failure = TicketFailure::None;
    std::string token;
    if (!EnsureSignedIn(token, error, failure)) return false;
    const nlohmann::json body = {{"server", {{"host_id", host_id}}}};
    Reply reply = Post("/v1/play/tickets", body, AuthHeaders(token));
    // The directory can consider a token expired before the local clock does. Setting expiry_ to
    // the clock's epoch makes Refresh fetch a new token, and the request is repeated once; a
    // second rejection is handled like any other failure below.
    if (!token.empty() && reply.received && reply.status == 401 && reply.code == "token_expired") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A token that another thread has replaced meanwhile is left alone.
            if (access_token_ == token) expiry_ = std::chrono::steady_clock::time_point{};
        }
        if (!EnsureSignedIn(token, error, failure)) return false;
        reply = Post("/v1/play/tickets", body, AuthHeaders(token));
    }
    // Kept apart from the general failures, which would report it as Transient or Refused, so that
    // callers can tell an unknown server from a rejected player.
    if (reply.received && reply.status == 404 && reply.code == "server_unknown") {
        failure = TicketFailure::ServerUnknown;
        error = reply.ErrorText();
        return false;
    }
    if (reply.ok()) {
        std::string text = JsonString(reply.json, "ticket");
        // A success status alone is not enough: without a ticket text the reply counts as a
        // refusal and the output is left untouched.
        if (text.empty()) {
            failure = TicketFailure::Refused;
            error = "the directory issued no ticket";
            return false;
        }
        ticket.ticket = text;
        ticket.name = JsonString(reply.json, "name");
        // Anything but an explicit "account" counts as guest, including a missing field.
        ticket.guest = JsonString(reply.json, "as") != "account";
        return true;
    }
    failure = reply.IsRetryable() ? TicketFailure::Transient : TicketFailure::Refused;
    error = reply.ErrorText();
    if (reply.code == "account_required") error += " Sign in to join it.";
    return false;
}

}  // namespace Directory
