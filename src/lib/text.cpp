/*
 * Cuts from the first to the last non-blank character; an all-blank text gives an empty string.
 */
#include "lib/text.h"

namespace lib {

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

}  // namespace lib
