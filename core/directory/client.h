// The session core's client of the directory service: token refresh with a rotating refresh
// token, the sign-in it shares with the shell through the credential store, the install id,
// the request headers, and play tickets.
//
// Secrets (refresh and access tokens, tickets) never reach a log line, a state message or an
// error text: every text built here names the failure, never the value.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "directory/credentials.h"
#include "directory/settings.h"
#include "directory/guest.h"
#include "directory/reply.h"

namespace Directory {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class RefreshResult { Ok = 0, NotSignedIn = 1, SignInEnded = 2, Failed = 3, FailedRetryable = 4 };
enum class TicketFailure { None = 0, Transient = 1, Refused = 2, ServerUnknown = 3 };

struct PlayTicket {
    std::string ticket;
    std::string name;
    bool guest = true;
};

// NormalizeBaseUrl: korvat/directory_settings.h; IsInstallIdText and NewInstallId:
// korvat/credentials.h.
bool IsValidInstallId(const std::string& id);

class Client {
public:
    Client(std::string base_url, SecretStore refresh_token_store, SecretStore install_id_store,
           SecretStore account_id_store);

    Reply Send(const std::string& method, const std::string& path, const std::string& body,
               const HeaderList& headers) const;
    Reply Post(const std::string& path, const nlohmann::json& value, const HeaderList& headers) const;

    RefreshResult Refresh(std::string& error);
    std::string StoredAccountId();
    bool HasSignIn();
    std::string AccessToken();
    std::pair<std::int64_t, std::string> Account();
    HeaderList AuthHeaders(const std::string& access_token);
    bool EnsureSignedIn(std::string& token, std::string& error, TicketFailure& failure);
    bool RequestTicket(const std::string& host_id, PlayTicket& ticket, std::string& error, TicketFailure& failure);

    const std::string& base_url() const { return base_url_; }

private:
    // These run with mutex_ held.
    bool AcceptTokens(const nlohmann::json& reply, std::string& error);
    std::optional<std::string> StoredRefreshToken();
    std::string InstallId();

    const std::string base_url_;
    const SecretStore refresh_token_store_;
    const SecretStore install_id_store_;
    const SecretStore account_id_store_;

    std::mutex mutex_;
    std::string access_token_;
    std::chrono::steady_clock::time_point expiry_{};
    std::int64_t account_id_ = 0;
    std::string username_;
    std::string install_id_;
    bool install_id_read_failed_logged_ = false;
};

// The process-wide client on the built-in settings.
Client& Shared();

}  // namespace Directory
