// Strict base64url without padding, the form of every permit field on the wire (tokens, keys,
// signatures, proofs). A field that does not re-encode to itself is refused, so one value has
// exactly one spelling and a signed text cannot be varied without breaking the signature.
#pragma once

#include <string>

namespace Permit {

// Throws Permit::Error "invalid authorization encoding" or "noncanonical authorization encoding".
std::string DecodeBase64Url(const std::string& text);
// Throws "authorization field too large" above 16384 bytes; an empty input gives "".
std::string EncodeBase64Url(const std::string& bytes);

}  // namespace Permit
