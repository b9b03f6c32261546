// Permit tokens: compact JSON Web Signatures with EdDSA over Ed25519, issued by the directory
// service. A host permit binds a game server's host id to its TLS certificate; a player permit
// binds a player on one server to this installation's public key.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "directory/permit_error.h"

namespace Permit {

inline constexpr const char* kHostAudience = "korvat-host-permit";
inline constexpr const char* kPlayerAudience = "korvat-player-permit";

struct Claims {
    std::string sub, name, key, tls, host, install;
    bool guest = false;
    std::int64_t iat = 0, exp = 0, gen = 0;
};

using SignerTable = std::map<std::string, std::string>;  // key id -> public key (base64url)

std::string Issuer();
// Unix seconds that never run back during the process: the larger of the wall clock and the
// first wall-clock reading plus the monotonic time elapsed since.
std::int64_t Now();
SignerTable TrustedKeys();

// Whether 32 bytes encode a point a key or a signature's R may be: canonical and not of small
// order.
bool IsUsablePoint(const std::string& point);
// 64 bytes whose R is a usable point and whose S lies below the group order.
bool IsCanonicalSignature(const std::string& signature);
// How many keys of the table a signature could ever verify under; a table without one
// (a build whose signing key was never set) refuses every permit.
std::size_t UsableSignerCount(const SignerTable& signers);

// Never throws; false for any malformed key or signature and for a signature that fails. Keys
// of small order and non-canonical signatures are refused before OpenSSL is asked.
bool VerifySignature(const std::string& public_key, const std::string& signing_input, const std::string& signature);

// The whole check. The header and the signature are checked before any claim is read. Throws
// Permit::Error with a fixed text; the JSON library's own texts never come out.
Claims Verify(const std::string& token, const std::string& audience, std::int64_t now,
              const SignerTable& signers, const std::string& issuer);

}  // namespace Permit
