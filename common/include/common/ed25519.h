// Ed25519 signature checks, with the rules OpenSSL's own check leaves out: a key or a nonce R
// of small order and encodings that are not canonical are refused before OpenSSL is asked.
#pragma once

#include <string_view>

namespace common {

// Whether 32 bytes encode a point a key or a signature's R may be: canonical and not of small
// order.
bool is_usable_ed25519_point(std::string_view point);
// 64 bytes whose R is a usable point and whose S lies below the group order.
bool is_canonical_ed25519_signature(std::string_view signature);
// A 32-byte key, a message and a 64-byte signature; never throws, false for anything malformed.
bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace common
