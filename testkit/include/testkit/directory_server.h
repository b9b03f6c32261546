// The directory service double over HTTPS: token refresh with rotating refresh tokens (a token
// used once is refused after), play tickets (for a host id or an address), player permits signed as compact JWS with EdDSA by
// a test key, problem replies, delays and silence. Every request is recorded with its headers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/jws.h"
#include "testkit/release_shelf.h"
#include "testkit/test_ca.h"
#include "testkit/web_server.h"

namespace testkit {

inline constexpr const char* kRefreshPath = "/v1/sessions/refresh";
inline constexpr const char* kTicketsPath = "/v1/play/tickets";
inline constexpr const char* kPermitsPath = "/v1/play/permits";
inline constexpr const char* kModReleasePath = "/v1/releases/mod";

// A client-mod release that the service publishes on one branch; its file is served from the
// release shelf at /files/mod/<branch>/<file name>.
struct ModReleaseFile {
    std::string version;
    std::string content;    // the archive's bytes
    std::string signature;  // published as given; "" publishes none
    std::string file_name = "Korvat.zip";
    std::optional<std::string> sha256;  // the published checksum; by default the content's
    std::optional<std::uint64_t> size;  // the published size; by default the content's
    std::optional<std::string> url;     // the published address; by default the file's on the service
    std::optional<InstallerFault> fault;  // taken by the next request of the file
};

// SHA-256 of the bytes as 64 lower-case hex digits, as the service names digests.
std::string Sha256Hex(const std::string& bytes);

// A problem reply as the service sends it (application/problem+json).
WebAnswer ProblemAnswer(int status, const nlohmann::json& problem, const WebHeaders& extra = {});

class DirectoryServer {
public:
    // Serves over TLS with a leaf of `ca` for localhost and 127.0.0.1.
    DirectoryServer(const TestCa& ca, PermitMinter minter = {});

    // "https://localhost:<port>"
    std::string BaseUrl() const;
    const PermitMinter& minter() const { return minter_; }

    // A refresh token that the service accepts once, for this account.
    std::string IssueRefreshToken(std::int64_t account_id, const std::string& username);
    std::string refresh_prefix = "kvrt_";
    int expires_in = 900;

    // Scripted answers, taken before the service's own: the next call of `path` gets the first
    // one queued (and it is removed). A handler set with Script answers every call it returns a
    // value for.
    void Queue(const std::string& path, WebAnswer answer);
    void Script(const std::string& path, std::function<std::optional<WebAnswer>(const WebRequest&)> handler);
    // Waits this long before any answer of `path`.
    void Delay(const std::string& path, int ms);
    // Never answers `path`: the connection stays open and silent.
    void Silence(const std::string& path, bool silent = true);
    // Every answer of `path` is this problem reply.
    void Refuse(const std::string& path, int status, const nlohmann::json& problem, const WebHeaders& extra = {});
    void ClearScripts();

    std::vector<WebRequest> Requests(const std::string& path = "") const;
    std::size_t Count(const std::string& path) const { return Requests(path).size(); }

    // The access token that the last refresh issued ("" before any).
    std::string LastAccessToken() const;
    // Makes every access token issued so far count as expired (tickets then answer 401
    // "token_expired").
    void ExpireAccessTokens();
    // Every refresh and access token that the service issued, oldest first.
    std::vector<std::string> IssuedTokens() const;
    // When set, a ticket request without "Korvat-Install", or whose "Accept-Language" is not
    // "en" or "ru", is refused with 400 and the code "bad_headers", as the shell's requests
    // always carry both.
    bool require_client_headers = false;
    // The permits that the service issued, newest last.
    std::vector<std::string> IssuedPermits() const;
    // When set, permits are issued for this host id instead of the one asked (a wrong identity).
    std::optional<std::string> permit_host_override;

    // Publishes the release on `branch` (replacing the one before); the look-up of any other
    // branch answers 404.
    void PublishMod(const std::string& branch, ModReleaseFile release);
    void UnpublishMods();
    // Where the service serves the file of a release, and the file's name on the shelf.
    std::string ModFileUrl(const std::string& branch, const std::string& file_name) const;
    static std::string ModFileName(const std::string& branch, const std::string& file_name);
    // Launcher releases per branch and their installer files (GET, taken before the scripts).
    ReleaseShelf& releases() { return releases_; }
    // BaseUrl() + "/files/" + name
    std::string FileUrl(const std::string& name) const { return BaseUrl() + kFilesPrefix + name; }

    void Stop() { web_.Stop(); }

private:
    WebAnswer Handle(const WebRequest& request);
    WebAnswer Refresh(const WebRequest& request);
    WebAnswer Ticket(const WebRequest& request);
    WebAnswer Permit(const WebRequest& request);
    WebAnswer ModRelease(const WebRequest& request);
    std::optional<std::int64_t> BearerAccount(const WebRequest& request, bool& expired) const;

    PermitMinter minter_;
    ReleaseShelf releases_;
    mutable std::mutex mutex_;
    struct Account {
        std::int64_t id = 0;
        std::string username;
    };
    std::map<std::string, Account> refresh_tokens_;  // live
    std::set<std::string> used_refresh_tokens_;
    std::map<std::string, Account> access_tokens_;
    std::set<std::string> expired_access_tokens_;
    std::string last_access_token_;
    std::vector<std::string> issued_tokens_;
    std::vector<std::string> issued_permits_;
    std::map<std::string, std::vector<WebAnswer>> queued_;
    std::map<std::string, std::function<std::optional<WebAnswer>(const WebRequest&)>> scripts_;
    std::map<std::string, int> delays_;
    std::set<std::string> silent_;
    std::map<std::string, ModReleaseFile> mod_releases_;  // by branch
    WebServer web_;
};

}  // namespace testkit
