#include "lib/text.h"

#include "update/white_space.h"

namespace lib {

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

std::string_view trim_unicode_white_view(std::string_view text) { return update::trim_white(text); }

std::string trim_unicode_white(const std::string& text) { return std::string(trim_unicode_white_view(text)); }

bool is_blank(const std::string& text) { return trim_unicode_white_view(text).empty(); }

}  // namespace lib
