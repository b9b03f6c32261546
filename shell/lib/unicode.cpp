/*
 * Walks UTF-8 text one code point at a time. decode_utf8 takes the position by reference and moves
 * it by at least one byte on each call, so the loops of the validity check, the trimmer and the
 * prefix cut end even on broken bytes. Such a byte decodes as -1, which counts as neither white
 * nor control.
 */
#include "lib/unicode.h"

namespace lib {

long decode_utf8(std::string_view text, std::size_t& at) {
    auto b = static_cast<unsigned char>(text[at]);
    int extra = b < 0x80 ? 0 : (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : -1;
    if (extra < 0) return ++at, -1;
    // The mask keeps the payload bits of the lead byte. E2 82 AC starts with 2, then 0x82, and
    // ends as 0x20AC.
    long cp = extra == 0 ? b : (b & (0x3f >> extra));
    for (int i = 1; i <= extra; ++i) {
        std::size_t p = at + static_cast<std::size_t>(i);
        if (p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xc0) != 0x80) return ++at, -1;
        cp = (cp << 6) | (static_cast<unsigned char>(text[p]) & 0x3f);
    }
    // The least value that needs each count of extra bytes: C0 80 yields 0, below 0x80, and is
    // refused as overlong.
    static constexpr long kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return ++at, -1;
    at += static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (decode_utf8(text, at) < 0) return false;
    return true;
}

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
    // From the back: find the start of the last code point each time.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        std::size_t next = start;
        long cp = decode_utf8(text, next);
        // In 41 20 80 the step back lands on the space, whose decoding ends before the stray 80,
        // so nothing is trimmed.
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

}  // namespace lib
