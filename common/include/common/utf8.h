// UTF-8 and UTF-16 over the texts both halves take from outside (files, servers, the
// environment, the system's wide-character calls).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The code point that begins at `at`, advancing past it; -1 for a sequence that is not valid
// UTF-8 (a stray continuation byte, a cut sequence, an overlong form, a surrogate or a value
// above U+10FFFF), advancing past its maximal valid prefix as MultiByteToWideChar does (at
// least one byte).
long decode_utf8(std::string_view text, std::size_t& at);
void append_utf8(std::string& out, unsigned long code_point);
// Well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD (EF BF BD).
std::string sanitize_utf8(std::string_view text);

// Lenient: invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Strict: none for an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// Lenient: unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lenient(std::u16string_view text);

}  // namespace common
