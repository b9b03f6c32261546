// Code-point helpers over UTF-8 text, for texts that come from outside (the environment, the
// service) and must be measured or trimmed by characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lib {

// The code point that begins at `at` (advancing it), or -1 (advancing one byte) for a byte that
// starts no valid UTF-8 sequence: a stray continuation byte, a cut sequence, an overlong form, a
// surrogate or a value above U+10FFFF.
long decode_utf8(std::string_view text, std::size_t& at);
bool is_valid_utf8(std::string_view text);
// Unicode's White_Space property.
bool is_unicode_white(long code_point);
// Unicode's control characters (general category Cc: U+0000 to U+001F, U+007F to U+009F).
bool is_unicode_control(long code_point);
// `text` without white code points at either end.
std::string_view trim_unicode_white(std::string_view text);
// The first `count` code points of valid UTF-8 `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace lib
