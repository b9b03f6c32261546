#include "common/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/openssl_holders.h"

namespace common {
namespace {

// Encodings that Ed25519 must never meet, as the little-endian bytes of a point's y: the points
// of small order (y = 0, 1, p - 1 and the two of order 8), whatever the sign bit of x says.
// A key of small order accepts, under OpenSSL's cofactorless check, the forgery R = identity,
// S = 0 for every message whose hash it annihilates (every message for the identity key, one in
// four for the all-zero key), so such a key or nonce is refused before OpenSSL is asked. The
// non-canonical forms p and p + 1 of 0 and 1 fall to the check that y is below p.
constexpr std::uint8_t kSmallOrder[][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// The order L of the base point, little-endian: a canonical S is below it.
constexpr std::uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Compares two 32-byte little-endian numbers: negative, 0 or positive.
int compare_little_endian(const std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 31; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// y, the encoding without its sign bit, is at least p = 2^255 - 19: not a canonical field element.
bool is_noncanonical_y(const std::uint8_t* point) {
    if ((point[31] & 0x7f) != 0x7f) return false;
    for (int i = 30; i >= 1; --i)
        if (point[i] != 0xff) return false;
    return point[0] >= 0xed;
}

}  // namespace

bool is_usable_ed25519_point(std::string_view point) {
    if (point.size() != 32) return false;
    const std::uint8_t* bytes = bytes_of(point);
    if (is_noncanonical_y(bytes)) return false;
    std::uint8_t y[32];
    std::copy(bytes, bytes + 32, y);
    y[31] &= 0x7f;
    for (const auto& bad : kSmallOrder)
        if (std::equal(y, y + 32, bad)) return false;
    return true;
}

bool is_canonical_ed25519_signature(std::string_view signature) {
    if (signature.size() != 64) return false;
    return is_usable_ed25519_point(signature.substr(0, 32)) &&
           compare_little_endian(bytes_of(signature) + 32, kGroupOrder) < 0;
}

bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature) {
    if (!is_usable_ed25519_point(public_key) || !is_canonical_ed25519_signature(signature)) return false;
    PkeyPtr pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
    if (!pkey) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

}  // namespace common
