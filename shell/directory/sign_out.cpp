/*
 * Ends the sign-in on request and restores it from the stored refresh token. Both paths wait for
 * the refresh lock first, so that they do not cross a running refresh. Signing out reports no
 * failure to its caller: the local state goes first, the service is told afterwards, and its
 * answer is only logged. Restoring tells the lack of a sign-in, an empty result, from a failure
 * such as a lost network.
 */
#include "directory/sign_out.h"

#include "directory/account.h"
#include "directory/base_url.h"
#include "directory/request.h"
#include "lib/commands.h"
#include "lib/interface_log.h"

namespace directory {
namespace {

lib::CommandAnswer auth_logout_command(lib::Invocation& call) {
    auto state = session_state(call);
    auth_logout(*state, call.stop());
    return nlohmann::ordered_json();
}

lib::CommandAnswer auth_restore_command(lib::Invocation& call) {
    auto state = session_state(call);
    auto account = auth_restore(*state, call.stop());
    if (!account) return command_error(std::move(account).error());
    // No sign-in is answered as null, not as an error.
    if (!account.value()) return nlohmann::ordered_json();
    return account_json(*account.value());
}

const lib::CommandRegistration kLogout{"auth_logout", lib::CommandKind::Async, &auth_logout_command};
const lib::CommandRegistration kRestore{"auth_restore", lib::CommandKind::Async, &auth_restore_command};

}  // namespace

void logout(const std::string& base_url, const std::string& refresh_token, std::stop_token stop) {
    auto built = request("POST", base_url + "/v1/sessions/logout");
    if (!built) return;
    with_json_body(built.value(), nlohmann::json{{"refresh_token", refresh_token}});
    auto reply = send(built.value(), stop);
    lib::append_interface_log(reply ? "[directory] the service was told of the sign-out (" +
                                          std::to_string(reply->status) + ")"
                                    : "[directory] the service could not be told of the sign-out: " +
                                          reply.error().message);
}

void auth_logout(Directory& directory, std::stop_token stop) {
    const std::string base = base_url();
    // A quitting program gives up the wait; the sign-in is still forgotten here.
    ::Directory::RefreshLock::Guard guard(directory.refresh_lock(), [&stop] { return stop.stop_requested(); });
    // forget() does not touch the pending device code, so it is cleared on its own.
    directory.with_session([](SessionState& s) { s.pending_device_code.reset(); });
    // Read before forget() erases it, since the service is told of the sign-out by this token.
    std::optional<std::string> token = directory.credentials().read_refresh_token();
    directory.forget();
    lib::append_interface_log("[directory] signed out");
    // Without the lock the wait was given up for a stop, so the service is not called. Otherwise
    // the lock stays held until the call to the service is over.
    if (token && guard.held()) logout(base, *token, stop);
}

lib::Result<std::optional<AccountRecord>, Problem> auth_restore(Directory& directory, std::stop_token stop) {
    const std::string base = base_url();
    // Starts as a failure because the real value is assigned inside the block, whose end releases
    // the lock.
    lib::Result<SignIn, Problem> sign_in = lib::fail(Problem::from_message("the request was stopped"));
    {
        ::Directory::RefreshLock::Guard guard(directory.refresh_lock(), [&stop] { return stop.stop_requested(); });
        if (!guard.held()) return lib::fail(Problem::from_message("the request was stopped"));
        // Goes straight to a refresh, past the cached token, since the cache holds no account
        // record.
        sign_in = refresh_tokens(directory, base, stop);
    }
    if (sign_in) return std::optional<AccountRecord>(sign_in->account);
    Problem problem = std::move(sign_in).error();
    if (problem.code == "signed_out" || is_sign_in_ended(problem)) return std::optional<AccountRecord>();
    return lib::fail(std::move(problem));
}

}  // namespace directory
