// The answers to a game server's authorization request (during the join handshake) and to the
// game's own request over the command channel: the permits and a proof signed with the
// installation key over a nonce of the asker.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace Permit {

// {"permit", "proof", "ticket"} for the server.
nlohmann::json AuthorizeJoin(const nlohmann::json& request, const std::string& join_ticket,
                             const std::string& server_fingerprint, bool account_required);
// {"host_permit", "nonce", "player_permit", "proof"} for the game, from the last authorized join.
nlohmann::json AuthorizeLocal(const std::string& nonce);

std::string ProofMessage(const std::string& purpose, const std::string& nonce, const std::string& host_permit,
                         const std::string& player_permit);
// 86 characters of base64url.
std::string SignProof(const std::string& installation_key, const std::string& message);
void ForgetSession();

}  // namespace Permit
