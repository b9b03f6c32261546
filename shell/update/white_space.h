// Unicode white space at the ends of texts that the self-update reads (versions, key lines,
// published signatures and checksums): the shell's code-point helpers under the names the update
// code reads best with.
#pragma once

#include <string_view>

#include "lib/unicode.h"

namespace update {

// Unicode's White_Space property.
inline bool is_white(long code_point) { return lib::is_unicode_white(code_point); }
// `text` without white code points at either end; bytes that are not UTF-8 are never white.
inline std::string_view trim_white(std::string_view text) { return lib::trim_unicode_white(text); }
// Well-formed UTF-8: no stray or overlong sequence, no surrogate, nothing above U+10FFFF.
inline bool is_utf8(std::string_view bytes) { return lib::is_valid_utf8(bytes); }

}  // namespace update
