/*
 * Keeps the program signed in: it holds the access token in memory, trades the stored refresh
 * token for new tokens when needed, and erases both when the service ends the sign-in.
 * access_token tries the cache first; refreshed_access_token waits for the refresh lock, looks at
 * the cache again and only then calls refresh_tokens, which sends the request and passes a good
 * reply to accept_tokens. The refresh lock keeps two exchanges from running at once, and the
 * session mutex guards the cached token during single reads and writes.
 */
#include "directory/sign_in.h"

#include "directory/base_url.h"
#include "directory/request.h"
#include "lib/interface_log.h"
#include "lib/setup.h"
#include "lib/strict_json.h"

namespace directory {
namespace {

// Taken off the lifetime so that a token is not handed out just before it runs out on its way to
// the service.
constexpr std::uint64_t kExpiryMarginSeconds = 60;

std::string join_roles(const std::vector<std::string>& roles) {
    std::string out;
    for (const auto& r : roles) out += (out.empty() ? "" : ",") + r;
    return out;
}

// The program's one sign-in state, registered before the first command can run.
const lib::SetupRegistration kSetup{"directory", [](lib::AppContext& app) {
                                        app.managed().manage(
                                            std::make_shared<Directory>(std::make_unique<SystemCredentials>()));
                                    }};

}  // namespace

lib::Result<SessionTokens> SessionTokens::read(const nlohmann::json& value) {
    lib::json::RecordReader r(value, {"access_token", "refresh_token", "expires_in", "account"});
    SessionTokens t;
    t.access_token = r.text("access_token");
    t.refresh_token = r.text("refresh_token");
    t.expires_in = r.u64("expires_in");
    const nlohmann::json& account = r.value("account");
    // The outer record is checked before account is opened, since account means nothing when the
    // member was missing.
    if (!r.ok()) return lib::fail(*r.error());
    lib::json::RecordReader a(account, {"account_id", "username", "roles"});
    t.account.account_id = a.i64("account_id");
    t.account.username = a.text("username");
    t.account.roles = a.optional_text_list("roles").value_or(std::vector<std::string>{});
    if (!a.ok()) return lib::fail("account: " + *a.error());
    return t;
}

std::shared_ptr<Directory> session_state(const lib::Invocation& call) {
    return call.state<Directory>("directory::Directory");
}

Directory::Directory(std::unique_ptr<Credentials> credentials) : credentials_(std::move(credentials)) {}

lib::Result<SignIn, Problem> Directory::accept_tokens(SessionTokens tokens) {
    if (auto saved = credentials_->save_refresh_token(tokens.refresh_token); !saved)
        return lib::fail(Problem::from_message(saved.error()));
    // From here the refresh token is already stored, so each failure calls forget() to avoid
    // leaving it without an account id. An id of 0 or below is refused.
    if (tokens.account.account_id <= 0) {
        forget();
        return lib::fail(Problem::from_message("the directory answered without an account identity"));
    }
    if (auto saved = credentials_->save_account_id(tokens.account.account_id); !saved) {
        forget();
        return lib::fail(Problem::from_message(saved.error()));
    }
    // The test before the subtraction keeps the unsigned value from wrapping: 900 gives 840, 30
    // gives 0. With 0 the cached token counts as expired at once, but the caller still gets it in
    // the returned SignIn.
    std::uint64_t seconds = tokens.expires_in > kExpiryMarginSeconds ? tokens.expires_in - kExpiryMarginSeconds : 0;
    // Without the cap, a huge expires_in would overflow the clock's tick count when added to
    // now().
    if (seconds > kMaxCachedSeconds) seconds = kMaxCachedSeconds;
    const auto expiry = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The cache takes a copy first; the original is moved into the result just below.
    with_session([&](SessionState& s) { s.access = CachedToken{tokens.access_token, expiry}; });
    SignIn sign_in;
    sign_in.access_token = std::move(tokens.access_token);
    sign_in.account.id = tokens.account.account_id;
    sign_in.account.username = tokens.account.username;
    sign_in.account.roles = join_roles(tokens.account.roles);
    return sign_in;
}

void Directory::forget() {
    // The store is cleared before the session mutex is taken, as that mutex must not be held
    // across a credential call. A pending device code is left in place.
    credentials_->clear_sign_in();
    with_session([](SessionState& s) { s.access.reset(); });
}

std::optional<std::string> cached_access_token(Directory& directory, const std::optional<std::string>& stale) {
    return directory.with_session([&](SessionState& s) -> std::optional<std::string> {
        if (!s.access || std::chrono::steady_clock::now() >= s.access->expiry) return std::nullopt;
        // A caller whose token was just refused passes it as stale; without this test it would get
        // the same token back.
        if (stale && *stale == s.access->token) return std::nullopt;
        return s.access->token;
    });
}

lib::Result<SignIn, Problem> refresh_tokens(Directory& directory, const std::string& base_url, std::stop_token stop) {
    // Read again under the refresh lock: the other half of the program may have rotated it.
    std::optional<std::string> stored = directory.credentials().read_refresh_token();
    if (!stored) return lib::fail(signed_out_problem());
    const std::string prefix = refresh_token_prefix();
    if (stored->size() < 5 || stored->compare(0, prefix.size(), prefix) != 0) {
        // A token without the expected prefix is never sent. Erasing it makes the next call end at
        // the check above.
        directory.forget();
        lib::append_interface_log("[directory] the stored sign-in was not usable and has been erased");
        return lib::fail(signed_out_problem());
    }
    auto built = request("POST", base_url + "/v1/sessions/refresh");
    if (!built) return lib::fail(built.error());
    with_install_id(built.value(), directory.credentials());
    with_json_body(built.value(), nlohmann::json{{"refresh_token", *stored}});
    auto reply = send(built.value(), stop);
    if (!reply) {
        lib::append_interface_log("[directory] the sign-in could not be refreshed: " + reply.error().message);
        return lib::fail(reply.error());
    }
    if (reply->status >= 200 && reply->status <= 299) {
        auto tokens = read_reply<SessionTokens>(reply.value());
        if (!tokens) {
            lib::append_interface_log("[directory] the refresh answer was refused: " + tokens.error().message);
            return lib::fail(tokens.error());
        }
        auto accepted = directory.accept_tokens(std::move(tokens).value());
        lib::append_interface_log(accepted ? "[directory] the sign-in was refreshed"
                                           : "[directory] the refreshed sign-in could not be kept: " +
                                                 accepted.error().message);
        return accepted;
    }
    Problem problem = read_problem(reply.value());
    // Only an ended sign-in is erased: a 401 with session_revoked clears it, while a 503 keeps the
    // stored token for a later try.
    if (is_sign_in_ended(problem)) directory.forget();
    lib::append_interface_log("[directory] the refresh was refused (" + std::to_string(problem.status) + " " +
                              problem.code + ")" + (is_sign_in_ended(problem) ? "; the sign-in has ended" : ""));
    return lib::fail(std::move(problem));
}

lib::Result<std::string, Problem> access_token(Directory& directory, const std::string& base_url,
                                               std::stop_token stop) {
    // Looked up without the refresh lock, so a token that is still good costs no wait behind a
    // running refresh.
    if (auto cached = cached_access_token(directory)) return *cached;
    return refreshed_access_token(directory, base_url, std::nullopt, stop);
}

lib::Result<std::string, Problem> refreshed_access_token(Directory& directory, const std::string& base_url,
                                                         const std::optional<std::string>& stale,
                                                         std::stop_token stop) {
    ::Directory::RefreshLock::Guard guard(directory.refresh_lock(), [&stop] { return stop.stop_requested(); });
    if (!guard.held()) return lib::fail(Problem::from_message("the request was stopped"));
    // Second look, now under the lock: two callers refused with token A both wait; the first
    // refreshes to B, and the second finds B here and sends nothing.
    if (auto cached = cached_access_token(directory, stale)) return *cached;
    auto sign_in = refresh_tokens(directory, base_url, stop);
    if (!sign_in) return lib::fail(std::move(sign_in).error());
    return std::move(sign_in).value().access_token;
}

}  // namespace directory
