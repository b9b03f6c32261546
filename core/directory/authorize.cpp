/*
 * Answers two requests for proof of identity: one made while joining a server, and a later one
 * from the local game. A join verifies the host permit, ties it to the server's TLS certificate,
 * obtains a player permit and possibly a ticket, and signs over both permits. It then keeps the
 * permits and a copy of the key under g_permit_mutex. The local answer is built from that kept
 * state alone, so it throws until a join has succeeded and again after ForgetSession.
 */
#include "directory/authorize.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "common/openssl_holders.h"
#include "directory/base64url.h"
#include "directory/client.h"
#include "directory/installation_key.h"
#include "directory/permit_cache.h"
#include "directory/permit_token.h"
#include "directory/player_permit.h"
#include "base/log.h"

namespace Permit {
namespace {

// The permit lock and the authorization of the last join. Never held together with the
// installation-key lock.
std::mutex g_permit_mutex;
std::string g_host_permit;
std::string g_player_permit;
std::string g_key_copy;


// Upper-case digits are refused too. As no newline can pass, the nonce cannot shift the line
// structure of the signed message.
bool IsLowerHex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string ProofMessage(const std::string& purpose, const std::string& nonce, const std::string& host_permit,
                         const std::string& player_permit) {
    if ((purpose != "join" && purpose != "local") || !IsLowerHex64(nonce) || host_permit.size() > 4096 ||
        player_permit.size() > 4096)
        throw Error("invalid authorization proof");
    // The purpose is part of the signed bytes, so a proof made for "join" does not verify as one
    // for "local".
    return "korvat:" + purpose + ":v1\n" + nonce + "\n" + host_permit + "\n" + player_permit;
}

std::string SignProof(const std::string& installation_key, const std::string& message) {
    if (installation_key.size() != 32) throw Error("invalid installation key");
    common::PkeyPtr pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(installation_key.data()), 32));
    common::MdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 hashes internally, so OpenSSL wants a null digest and the one-shot EVP_DigestSign.
    // The 64 signature bytes become 86 characters: 21 groups of 3 give 84, and the last byte gives
    // 2.
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != 64)
        throw Error("installation proof failed");
    return EncodeBase64Url(std::string(reinterpret_cast<const char*>(signature), 64));
}

nlohmann::json AuthorizeJoin(const nlohmann::json& request, const std::string& join_ticket,
                             const std::string& server_fingerprint, bool account_required) {
    const std::string host_permit = request.at("host_permit").get<std::string>();
    const std::string nonce = request.at("nonce").get<std::string>();
    Claims host = Verify(host_permit, kHostAudience, Now(), TrustedKeys(), Issuer());
    const std::string& host_id = host.sub;
    // The empty case is tested on its own, since an empty fingerprint would otherwise equal an
    // empty tls claim.
    if (server_fingerprint.empty() || server_fingerprint != host.tls)
        throw Error("Korvat authorization does not match the server TLS certificate");

    std::string key = InstallationKey();
    // Declared after key and therefore destroyed before it, so the bytes are wiped on return and
    // on every throw below.
    WipeOnExit wipe_key(key);
    bool fresh = false;
    std::string player_permit = RequestPlayerPermit(host_id, key, fresh, account_required);

    std::string ticket = join_ticket;
    // A ticket passed in by the caller wins; the directory is asked only when there is none and
    // the player permit came back as fresh.
    if (ticket.empty() && fresh) {
        Directory::PlayTicket issued;
        std::string error;
        Directory::TicketFailure failure = Directory::TicketFailure::None;
        if (Directory::Shared().RequestTicket(host_id, issued, error, failure)) {
            ticket = issued.ticket;
        } else if (failure == Directory::TicketFailure::Transient) {
            Log::Net("(Auth) no play ticket for now (" + error + "); joining without one");
        } else {
            // Both Refused and ServerUnknown end up here. The guest claim of the permit just
            // obtained selects the cache path to revoke.
            bool guest = Verify(player_permit, kPlayerAudience, Now(), TrustedKeys(), Issuer()).guest;
            RevokeCacheAndThrow(CachePath(host_id, guest), error);
        }
    }

    // Signing comes before the shared state is touched, so a throw here leaves the previous
    // session as it was.
    std::string proof = SignProof(key, ProofMessage("join", nonce, host_permit, player_permit));
    {
        std::lock_guard<std::mutex> lock(g_permit_mutex);
        g_host_permit = host_permit;
        g_player_permit = player_permit;
        // The old key is wiped before the assignment, which could otherwise free its buffer with
        // the bytes still in it.
        Wipe(g_key_copy);
        g_key_copy = key;
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["permit"] = player_permit;
    reply["proof"] = proof;
    reply["ticket"] = ticket;
    return reply;
}

nlohmann::json AuthorizeLocal(const std::string& nonce) {
    std::lock_guard<std::mutex> lock(g_permit_mutex);
    if (g_host_permit.empty() || g_player_permit.empty()) throw Error("No authorized Korvat game session");
    const std::int64_t now = Now();
    const SignerTable signers = TrustedKeys();
    const std::string issuer = Issuer();
    // The permits are verified again because time has passed since the join. One reading of the
    // clock, the signers and the issuer serves both checks.
    Verify(g_host_permit, kHostAudience, now, signers, issuer);
    Verify(g_player_permit, kPlayerAudience, now, signers, issuer);
    // Using the copy avoids InstallationKey, whose lock must not be taken while g_permit_mutex is
    // held.
    std::string proof = SignProof(g_key_copy, ProofMessage("local", nonce, g_host_permit, g_player_permit));
    nlohmann::json reply = nlohmann::json::object();
    reply["host_permit"] = g_host_permit;
    reply["nonce"] = nonce;
    reply["player_permit"] = g_player_permit;
    reply["proof"] = proof;
    return reply;
}

void ForgetSession() {
    std::lock_guard<std::mutex> lock(g_permit_mutex);
    g_host_permit.clear();
    g_player_permit.clear();
    Wipe(g_key_copy);
}

}  // namespace Permit
