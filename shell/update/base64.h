// Standard base64 (RFC 4648, '+' and '/', '=' padding) of the minisign key and signature lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace update {

// The bytes, or none for a text that is not canonical padded base64 (a wrong character, a
// length that is no multiple of four, padding inside, or spare bits that are not zero).
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace update
