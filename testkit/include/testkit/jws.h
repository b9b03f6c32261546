// Ed25519 keys and compact JSON Web Signatures for the test directory, written with OpenSSL
// directly: the launcher's own permit code is what the tests check, so it is not used here.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace testkit {

std::string Base64UrlEncode(const std::string& bytes);
// Lenient: '=' padding allowed; throws std::runtime_error on a bad character.
std::string Base64UrlDecode(const std::string& text);

struct Ed25519Key {
    std::string seed;        // 32 raw bytes
    std::string public_raw;  // 32 raw bytes
    std::string public_b64;  // 43 characters

    static Ed25519Key Generate();
    static Ed25519Key FromSeed(const std::string& seed);
};

std::string Ed25519Sign(const std::string& seed, const std::string& message);
bool Ed25519Verify(const std::string& public_raw, const std::string& message, const std::string& signature);

// header.payload.signature from two raw JSON texts (which may be anything, for bad tokens).
std::string SignCompactJws(const Ed25519Key& key, const std::string& header_text, const std::string& payload_text);

// Mints permits as the directory would.
struct PermitMinter {
    Ed25519Key key = Ed25519Key::Generate();
    std::string kid = "test-signer-0001";
    std::string issuer = "https://directory.test";

    nlohmann::json Header() const;
    nlohmann::json HostClaims(const std::string& host_id, const std::string& tls_fingerprint, std::int64_t now) const;
    nlohmann::json PlayerClaims(const std::string& host_id, const std::string& public_key_b64, const std::string& sub,
                                bool guest, std::int64_t now) const;
    std::string Sign(const nlohmann::json& claims) const;
    std::string Sign(const nlohmann::json& header, const nlohmann::json& claims) const;
    // A host permit bound to a certificate fingerprint (64 lower-case hex digits).
    std::string HostPermit(const std::string& host_id, const std::string& tls_fingerprint) const;
};

std::int64_t UnixNow();

}  // namespace testkit
