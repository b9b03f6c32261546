/*
 * Gets the permit for joining one server and decides what each kind of failure does to the cached
 * one. It reads the cache entry first, refreshes the sign-in unless the player is a guest, then
 * asks the directory. When the directory cannot be reached or has a temporary fault, the cached
 * permit is tried. When it refuses, the entry is overwritten as revoked, so a later outage cannot
 * bring the old permit back.
 */
#include "directory/player_permit.h"

#include "directory/client.h"
#include "directory/installation_key.h"
#include "directory/permit_cache.h"
#include "directory/permit_token.h"
#include "base/log.h"

namespace Permit {

std::string RequestPlayerPermit(const std::string& host_id, const std::string& installation_key, bool& fresh,
                                bool account_required) {
    // Cleared first, so it is also false on the paths that throw or use the cache.
    fresh = false;
    Directory::Client& client = Directory::Shared();
    // A player without a stored sign-in is treated as a guest, which also selects the guest cache
    // file; revoking that entry leaves the account's entry alone.
    const bool guest = Directory::IsGuest() || !client.HasSignIn();
    if (account_required && guest) throw Error("Sign in to Korvat again");

    CacheContext context;
    context.guest = guest;
    context.public_key = PublicKeyText(installation_key);
    context.host_id = host_id;
    context.path = CachePath(host_id, guest);
    try {
        context.cache = ReadCache(context.path);
    } catch (const std::exception& e) {
        // An unreadable entry counts as none; the fall-back then says so to the player.
        Log::Debug(std::string("(Auth) the cached permit is not usable: ") + e.what());
        context.cache = nullptr;
    }

    std::string token;
    if (!guest) {
        std::string error;
        switch (client.Refresh(error)) {
        case Directory::RefreshResult::Ok:
            token = client.AccessToken();
            break;
        case Directory::RefreshResult::FailedRetryable:
            Log::Net("(Auth) the directory cannot refresh the sign-in now (" + error + "); trying the cached permit");
            return UseCachedPermit(context);
        default:
            RevokeCacheAndThrow(context.path, error.empty() ? "Sign in to Korvat again" : error);
        }
    }

    const nlohmann::json body = {{"host_id", host_id}, {"public_key", context.public_key}};
    // For a guest the token is still empty here.
    Directory::Reply reply = client.Post("/v1/play/permits", body, client.AuthHeaders(token));
    if (!reply.received) {
        Log::Net("(Auth) " + reply.ErrorText() + "; trying the cached permit");
        return UseCachedPermit(context);
    }
    if (reply.ok()) {
        std::string permit = reply.json.at("permit").get<std::string>();
        // A fresh permit passes the same check as a cached one, so a reply that fails it is
        // neither stored nor returned.
        Claims claims = Verify(permit, kPlayerAudience, Now(), TrustedKeys(), Issuer());
        // The signature proves only who issued the permit; these comparisons tie it to this key,
        // server and kind of player.
        bool matches = claims.key == context.public_key && claims.host == host_id && claims.guest == guest;
        if (matches && !guest) matches = claims.sub == std::to_string(client.Account().first);
        if (!matches) RevokeCacheAndThrow(context.path, "Korvat authorization identity mismatch");
        const std::string binding = AccountBinding(guest);
        try {
            // The object is built anew, so an earlier "revoked" mark disappears with the first
            // permit granted again.
            WriteCache(context.path, nlohmann::json{{"permit", permit}, {"account_binding", binding}});
        } catch (const std::exception& e) {
            // The permit is valid whatever the disk says; only the offline fall-back is lost.
            Log::Warn(std::string("(Auth) could not keep the permit for offline use: ") + e.what());
        }
        fresh = true;
        return permit;
    }
    // A 503 with the code "unavailable" goes to the cache, while a 403 falls through to the
    // revocation below.
    if (reply.status >= 500 && reply.status <= 599 && reply.IsRetryable()) {
        Log::Net("(Auth) " + reply.ErrorText() + "; trying the cached permit");
        return UseCachedPermit(context);
    }
    RevokeCacheAndThrow(context.path, reply.ErrorText());
}

}  // namespace Permit
