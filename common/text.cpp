#include "common/text.h"

#include "common/utf8.h"

namespace common {

bool is_unicode_white(long cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

bool is_unicode_control(long cp) { return (cp >= 0 && cp <= 0x1f) || (cp >= 0x7f && cp <= 0x9f); }

std::string_view trim_unicode_white(std::string_view text) {
    // From the front: skip whole white code points.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_white(decode_utf8(text, next))) break;
        begin = next;
    }
    // From the back: find the start of the last code point each time; a white one must end
    // exactly where the text does, or the bytes before it are not its lead.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        std::size_t next = start;
        const long cp = decode_utf8(text, next);
        if (next != end || !is_unicode_white(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) decode_utf8(text, at);
    return text.substr(0, at);
}

std::string to_lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace common
