// Unicode white space at the ends of texts that the self-update reads (versions, key lines,
// published signatures and checksums).
#pragma once

#include <string_view>

namespace update {

// Unicode's White_Space property.
bool is_white(long code_point);
// `text` without white code points at either end; bytes that are not UTF-8 are never white.
std::string_view trim_white(std::string_view text);

// Well-formed UTF-8: no stray or overlong sequence, no surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

}  // namespace update
