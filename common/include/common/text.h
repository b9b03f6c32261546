// Character classes and trimming by code points, for texts that come from outside and must be
// measured or trimmed by characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Unicode's White_Space property.
bool is_unicode_white(long code_point);
// Unicode's control characters (general category Cc: U+0000 to U+001F, U+007F to U+009F).
bool is_unicode_control(long code_point);
// `text` without white code points at either end; bytes that are not UTF-8 are never white.
std::string_view trim_unicode_white(std::string_view text);
// The first `count` code points of valid UTF-8 `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

std::string to_lower_ascii(std::string text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace common
