/*
 * Brings fingerprint text to one spelling, so that two can be compared as plain strings, and
 * spells it out in pairs for display.
 */
#include "base/fingerprint.h"

#include <cctype>

namespace Tls {

std::string ParseFingerprint(const std::string& text) {
    std::string digits;
    digits.reserve(64);
    for (unsigned char c : text) {
        if (c == ':' || c == ' ' || c == '\t') continue;
        if (!std::isxdigit(c)) return {};
        digits += static_cast<char>(std::tolower(c));
    }
    // Separators are not counted, so "AB:CD" is four digits and gives an empty text.
    return digits.size() == 64 ? digits : std::string{};
}

std::string FormatFingerprint(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (i > 0 && i % 2 == 0) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    }
    return out;
}

}  // namespace Tls
