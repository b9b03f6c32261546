// The shell's sign-in state: the credential store, the cached access token with its expiry, and
// the refresh lock. One per process, registered as managed state before the first command.
//
// Locks: the refresh lock (shared with the session core's client in this process, waiters in
// arrival order) is held across a whole refresh or sign-in change, network exchange included;
// the session mutex only for single reads and writes, never across a network wait or a call
// into the credential store. The refresh lock is always taken first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "directory/credential_store.h"
#include "directory/problem.h"
#include "korvat/refresh_lock.h"
#include "lib/commands.h"
#include "lib/result.h"

namespace directory {

struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expiry;
};

struct SessionState {
    std::optional<CachedToken> access;
    std::optional<std::string> pending_device_code;
};

struct Warning {
    std::string reason;
    std::string created_at;
};

struct AccountRecord {
    std::int64_t id = 0;
    std::string username;
    std::string roles;  // the role names joined by ","
    std::vector<Warning> warnings;
    std::optional<std::string> avatar_url, banner_url, banner_color, created_at;
};

struct SignIn {
    std::string access_token;
    AccountRecord account;
};

struct AccountSummary {
    std::int64_t account_id = 0;
    std::string username;
    std::vector<std::string> roles;
};

// The reply of a successful sign-in or refresh, read strictly.
struct SessionTokens {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    AccountSummary account;

    static lib::Result<SessionTokens> read(const nlohmann::json& value);
};

class Directory {
public:
    explicit Directory(std::unique_ptr<Credentials> credentials);

    Credentials& credentials() { return *credentials_; }
    ::Directory::RefreshLock& refresh_lock() { return ::Directory::SharedRefreshLock(); }

    // Runs `f` with the session state locked.
    template <class F>
    auto with_session(F&& f) {
        std::lock_guard<std::mutex> lock(session_mutex_);
        return f(session_);
    }

    // Stores a token reply: the refresh token, then (for an account id above 0) the account id,
    // then the access token in the cache. Callers hold the refresh lock.
    lib::Result<SignIn, Problem> accept_tokens(SessionTokens tokens);
    // Erases the stored sign-in and drops the cached access token.
    void forget();

private:
    std::unique_ptr<Credentials> credentials_;
    std::mutex session_mutex_;
    SessionState session_;
};

// The application's managed sign-in state, the state argument of every directory command;
// a command is refused with the argument error when none is managed.
std::shared_ptr<Directory> session_state(const lib::Invocation& call);

// A copy of the cached access token while it is before its expiry and differs from `stale`.
std::optional<std::string> cached_access_token(Directory& directory, const std::optional<std::string>& stale = {});
// One refresh with the stored refresh token. Callers hold the refresh lock.
lib::Result<SignIn, Problem> refresh_tokens(Directory& directory, const std::string& base_url,
                                            std::stop_token stop = {});

// A usable access token: the cached one, else one refresh.
lib::Result<std::string, Problem> access_token(Directory& directory, const std::string& base_url,
                                               std::stop_token stop = {});
// Waits for the refresh lock, then the cached token unless it is `stale`, else one refresh.
lib::Result<std::string, Problem> refreshed_access_token(Directory& directory, const std::string& base_url,
                                                         const std::optional<std::string>& stale,
                                                         std::stop_token stop = {});

// The longest lifetime a cached token is given (a larger expires_in is capped).
inline constexpr std::uint64_t kMaxCachedSeconds = 10ull * 365 * 24 * 3600;

}  // namespace directory
