// Base64 in its two alphabets (RFC 4648): the standard one with '=' padding (minisign's key and
// signature lines) and the URL one without padding (every permit field). Both decoders are
// strict: one value has exactly one spelling, so a signed text cannot be varied without
// breaking its signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

enum class Base64Alphabet {
    standard,  // '+' and '/', padded with '=' to a multiple of four
    url,       // '-' and '_', never padded
};

// Why a text is not base64: a character or a length that the alphabet never has, or spare bits
// that are not zero (the same bytes spelt otherwise than the one way they encode).
enum class Base64Fault { none, invalid, noncanonical };

struct Base64Decoded {
    std::string bytes;
    Base64Fault fault = Base64Fault::none;
};

Base64Decoded decode_base64_checked(std::string_view text, Base64Alphabet alphabet);
// The bytes, or none for any fault.
std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);
std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace common
