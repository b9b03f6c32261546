/*
 * Signs permits as compact JWS tokens with Ed25519. PermitMinter builds a header and claims and
 * writes both as JSON; SignCompactJws encodes them as base64url, signs the encoded text and
 * appends the signature. Keys are held as raw bytes, and signing and verifying rebuild the OpenSSL
 * key object on each call, so the calls share no OpenSSL state.
 */
#include "testkit/jws.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace testkit {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes no '=' padding: one leftover byte gives two characters and two give three, so a 32-byte
// key takes 43 characters.
std::string Base64UrlEncode(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::string Base64UrlDecode(const std::string& text) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // The length 64 leaves out the array's final NUL, which would otherwise be accepted as a
        // digit.
        const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!p) throw std::runtime_error("bad base64url character");
        // Old bits simply shift out of v, since at most 12 are pending. "Zg" gives 25, then 25 *
        // 64 + 32 = 0x660; 0x66 is written and the 4 bits left over are dropped.
        v = (v << 6) | static_cast<unsigned>(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((v >> bits) & 0xFF));
        }
    }
    return out;
}

// The seed must be 32 bytes; OpenSSL refuses other lengths and this throws.
Ed25519Key Ed25519Key::FromSeed(const std::string& seed) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
    if (!pkey) throw std::runtime_error("bad Ed25519 seed");
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey.get(), pub, &n);
    Ed25519Key key;
    key.seed = seed;
    key.public_raw.assign(reinterpret_cast<const char*>(pub), n);
    key.public_b64 = Base64UrlEncode(key.public_raw);
    return key;
}

Ed25519Key Ed25519Key::Generate() {
    std::string seed(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32);
    return FromSeed(seed);
}

std::string Ed25519Sign(const std::string& seed, const std::string& message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    // Ed25519 does its own hashing, so the digest is null and the message goes in whole through
    // the one-shot call. pkey is tested first so that a bad seed throws before the init.
    if (!pkey || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return std::string(reinterpret_cast<const char*>(sig), n);
}

bool Ed25519Verify(const std::string& public_raw, const std::string& message, const std::string& signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_raw.data()), public_raw.size()));
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Compared with 1 because an error can be a negative value, which would convert to true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string SignCompactJws(const Ed25519Key& key, const std::string& header_text, const std::string& payload_text) {
    // The signature covers the encoded text with its dot, so a verifier must check the received
    // characters and not JSON it has written again.
    std::string input = Base64UrlEncode(header_text) + "." + Base64UrlEncode(payload_text);
    return input + "." + Base64UrlEncode(Ed25519Sign(key.seed, input));
}

nlohmann::json PermitMinter::Header() const { return {{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", kid}}; }

nlohmann::json PermitMinter::HostClaims(const std::string& host_id, const std::string& tls_fingerprint,
                                        std::int64_t now) const {
    // With now = 1000, iat is 990 and exp 4600, so a verifier whose clock is 10 seconds behind
    // does not see iat in the future.
    return {{"iss", issuer}, {"aud", "korvat-host-permit"}, {"protocol", 1}, {"iat", now - 10},
            {"exp", now + 3600}, {"sub", host_id}, {"gen", 1}, {"tls", tls_fingerprint}};
}

nlohmann::json PermitMinter::PlayerClaims(const std::string& host_id, const std::string& public_key_b64,
                                          const std::string& sub, bool guest, std::int64_t now) const {
    // Here sub is the player and the host has its own claim, whereas a host permit carries the
    // host in sub. DirectoryServer::Permit overwrites install with the digest of the request's
    // installation id.
    return {{"iss", issuer}, {"aud", "korvat-player-permit"}, {"protocol", 1}, {"iat", now - 10},
            {"exp", now + 3600}, {"sub", sub}, {"key", public_key_b64}, {"name", "Test Driver"},
            {"host", host_id}, {"install", std::string(64, 'a')}, {"guest", guest}};
}

std::string PermitMinter::Sign(const nlohmann::json& claims) const { return Sign(Header(), claims); }

// Takes the header from the caller, so a permit can carry another alg or kid and still be signed
// with this minter's key.
std::string PermitMinter::Sign(const nlohmann::json& header, const nlohmann::json& claims) const {
    return SignCompactJws(key, header.dump(), claims.dump());
}

std::string PermitMinter::HostPermit(const std::string& host_id, const std::string& tls_fingerprint) const {
    return Sign(HostClaims(host_id, tls_fingerprint, UnixNow()));
}

}  // namespace testkit
