// Small text helpers of the shell.
#pragma once

#include <string>
#include <string_view>

namespace lib {

// `text` without Unicode white space (the White_Space property) at either end; bytes that are
// not UTF-8 count as other characters.
std::string_view trim_unicode_white_view(std::string_view text);
std::string trim_unicode_white(const std::string& text);
// Blank: empty or Unicode white space alone.
bool is_blank(const std::string& text);

}  // namespace lib
