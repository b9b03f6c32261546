/*
 * Decides whether a signed token is a permit this process accepts, and turns it into Claims.
 * Verify wraps VerifyChecked, which works in a fixed order: size and shape, header, signature,
 * issuer and audience, protocol, times, then the claims of the one audience asked for. The small
 * readers above it separate a missing member from one of the wrong type, and whatever they or the
 * decoders throw leaves Verify as a single fixed message. The signer table, the issuer and the
 * clock come from the callers, who take them from TrustedKeys, Issuer and Now.
 */
#include "directory/permit_token.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/ed25519.h"
#include "directory/base64url.h"
#include "directory/installation_key.h"
#include "directory/settings.h"

namespace Permit {
namespace {

using json = nlohmann::json;

// Raised for a member of the wrong type; the verification turns it into "malformed authorization".
struct Malformed : std::exception {};

// Counts the characters of the encoded token and is tested before any decoding, which bounds the
// work an oversized input can cause.
constexpr std::size_t kMaxToken = 4096;
constexpr std::int64_t kClockSkew = 30;
constexpr std::int64_t kMaxLifetime = 259200;  // 72 hours

// A syntax error throws the library's own exception, which Verify replaces with its fixed text.
json ParseStrict(const std::string& text) {
    return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

// A text member: empty when missing; any other type is malformed.
std::string Text(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return {};
    if (!it->is_string()) throw Malformed();
    return it->get<std::string>();
}

// An integer member, saturated to the signed 64-bit range; nothing when missing or not an integer.
std::optional<std::int64_t> Integer(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The parser keeps non-negative numbers as unsigned, so a value above the signed maximum must
    // be capped here; a plain conversion would make it negative. For example, 9223372036854775808
    // becomes 9223372036854775807.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

bool IsLowerHex(const std::string& s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The empty text counts as not being digits, so a caller may look at the first character after
// this returns true.
bool IsDigits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

Claims VerifyChecked(const std::string& token, const std::string& audience, std::int64_t now,
                     const SignerTable& signers, const std::string& issuer) {
    if (token.empty() || token.size() > kMaxToken) throw Error("invalid authorization size");
    // Exactly two dots are required. In "aa.bb.cc" they stand at 2 and 5, so the header is the
    // first 2 characters, the payload is the 5 - 2 - 1 = 2 characters from position 3, and the
    // signature starts at 6.
    std::size_t first = token.find('.');
    std::size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
        throw Error("invalid authorization format");

    json header = ParseStrict(DecodeBase64Url(token.substr(0, first)));
    // The algorithm is fixed here and never chosen by the token; the header's only choice is which
    // key of the table to use.
    if (!header.is_object() || Text(header, "alg") != "EdDSA" || Text(header, "typ") != "JWT")
        throw Error("invalid authorization algorithm");
    auto signer = signers.find(Text(header, "kid"));
    // The signature covers the encoded text before the second dot exactly as received, so it must
    // not be decoded and encoded again first.
    if (signer == signers.end() ||
        !VerifySignature(signer->second, token.substr(0, second), token.substr(second + 1)))
        throw Error("authorization signature not trusted");

    json payload = ParseStrict(DecodeBase64Url(token.substr(first + 1, second - first - 1)));
    // The audience comparison is what keeps a host permit from passing as a player permit, since
    // both can be signed with the same key.
    if (!payload.is_object() || Text(payload, "iss") != issuer || Text(payload, "aud") != audience)
        throw Error("authorization scope mismatch");
    const json& protocol = payload.at("protocol");  // missing: malformed
    // Only an integer 1 passes, in either signedness; 1.0 is a floating-point number to the parser
    // and is refused.
    if (!protocol.is_number_integer() ||
        (protocol.is_number_unsigned() ? protocol.get<std::uint64_t>() != 1 : protocol.get<std::int64_t>() != 1))
        throw Error("authorization scope mismatch");

    auto iat = Integer(payload, "iat");
    auto exp = Integer(payload, "exp");
    if (!iat || !exp) throw Error("invalid authorization time");
    // Capping at the maximum avoids signed overflow when now lies within 30 of it.
    std::int64_t latest_iat = now > std::numeric_limits<std::int64_t>::max() - kClockSkew
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : now + kClockSkew;
    // The skew is granted to the issue time alone. With now at 1000000, an iat of 1000030 passes
    // and 1000031 does not, while an exp of 1000000 has already expired. The order matters: once
    // iat is at least 1 and exp is greater, the subtraction cannot overflow. A lifetime of exactly
    // 259200 seconds is still accepted.
    if (*iat < 1 || *iat > latest_iat || *exp <= now || *exp <= *iat || *exp - *iat > kMaxLifetime)
        throw Error("authorization expired or clock incorrect");

    Claims claims;
    auto sub = payload.find("sub");
    if (sub == payload.end() || !sub->is_string() || sub->get<std::string>().empty() ||
        sub->get<std::string>().size() > 128)
        throw Error("invalid authorization identity");
    claims.sub = sub->get<std::string>();
    claims.iat = *iat;
    claims.exp = *exp;

    if (audience == kHostAudience) {
        auto gen = Integer(payload, "gen");
        if (!gen) throw Error("invalid host generation");
        claims.tls = Text(payload, "tls");
        // A missing "tls" reads as empty text and fails the length test, so it needs no check of
        // its own.
        if (!IsLowerHex(claims.tls, 64) || *gen < 1) throw Error("invalid host authorization");
        claims.gen = *gen;
        // The player members keep their defaults in a host permit, just as tls and gen do in a
        // player permit.
        return claims;
    }
    if (audience == kPlayerAudience) {
        claims.key = Text(payload, "key");
        claims.name = Text(payload, "name");
        claims.host = Text(payload, "host");
        claims.install = Text(payload, "install");
        // A missing "guest" means an account permit; a value that is not a boolean is refused, not
        // read as false.
        if (auto g = payload.find("guest"); g != payload.end()) {
            if (!g->is_boolean()) throw Malformed();
            claims.guest = g->get<bool>();
        }
        std::string key_bytes = DecodeBase64Url(claims.key);
        // The sizes count bytes, not characters, so a name in a multi-byte script reaches 96 with
        // fewer letters.
        if (key_bytes.size() != 32 || claims.name.empty() || claims.name.size() > 96 || claims.host.size() != 36 ||
            !IsLowerHex(claims.install, 64))
            throw Error("invalid player authorization");
        if (claims.guest) {
            // 22 is the 6 characters of "guest:" plus 16 hex digits.
            if (claims.sub.size() != 22 || claims.sub.compare(0, 6, "guest:") != 0 ||
                !IsLowerHex(claims.sub.substr(6), 16))
                throw Error("invalid guest identity");
        } else {
            // Refusing a leading zero leaves one spelling for each id, which matters because
            // callers compare sub as text.
            if (claims.sub.size() > 19 || !IsDigits(claims.sub) || claims.sub[0] == '0')
                throw Error("invalid account identity");
            std::int64_t id = 0;
            // Nineteen digits can still exceed the signed 64-bit range: 9999999999999999999 passes
            // the tests above, and from_chars reports it as out of range.
            auto [end, ec] = std::from_chars(claims.sub.data(), claims.sub.data() + claims.sub.size(), id);
            if (ec != std::errc() || end != claims.sub.data() + claims.sub.size()) throw Malformed();
            if (id <= 0) throw Error("invalid account identity");
        }
        return claims;
    }
    throw Error("invalid authorization audience");
}

}  // namespace

std::string Issuer() { return Directory::CurrentSettings().issuer; }

SignerTable TrustedKeys() { return Directory::CurrentSettings().permit_signers; }

std::int64_t Now() {
    // Both first readings are taken on the first call and fix a floor for later ones. If the wall
    // clock read 1000 then and is set to 700 fifty seconds later, the result is 1050.
    static const auto first_steady = std::chrono::steady_clock::now();
    static const std::int64_t first_wall =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::int64_t wall =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first_steady).count();
    return std::max(wall, first_wall + elapsed);
}

bool IsUsablePoint(const std::string& point) { return common::is_usable_ed25519_point(point); }

bool IsCanonicalSignature(const std::string& signature) { return common::is_canonical_ed25519_signature(signature); }

std::size_t UsableSignerCount(const SignerTable& signers) {
    std::size_t count = 0;
    for (const auto& [id, key] : signers) {
        try {
            if (IsUsablePoint(DecodeBase64Url(key))) ++count;
        } catch (...) {
            // A key that does not decode can verify no signature: not counted.
        }
    }
    return count;
}

bool VerifySignature(const std::string& public_key, const std::string& signing_input, const std::string& signature) {
    // A key or signature that does not decode ends as false, so VerifyChecked reports it as not
    // trusted instead of malformed.
    try {
        return common::verify_ed25519(DecodeBase64Url(public_key), signing_input, DecodeBase64Url(signature));
    } catch (...) {
        return false;
    }
}

Claims Verify(const std::string& token, const std::string& audience, std::int64_t now, const SignerTable& signers,
              const std::string& issuer) {
    try {
        // Permit::Error has to be caught before the general handler, which would otherwise replace
        // its specific message.
        return VerifyChecked(token, audience, now, signers, issuer);
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Error("malformed authorization");
    }
}

}  // namespace Permit
