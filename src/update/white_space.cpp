#include "update/white_space.h"

namespace update {
namespace {

// The code point that begins at `at` (advancing it), or -1 for a byte that starts no valid
// UTF-8 sequence.
long decode(std::string_view text, std::size_t& at) {
    auto b = static_cast<unsigned char>(text[at]);
    int extra = b < 0x80 ? 0 : (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : -1;
    if (extra < 0) return ++at, -1;
    long cp = extra == 0 ? b : (b & (0x3f >> extra));
    for (int i = 1; i <= extra; ++i) {
        std::size_t p = at + static_cast<std::size_t>(i);
        if (p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xc0) != 0x80) return ++at, -1;
        cp = (cp << 6) | (static_cast<unsigned char>(text[p]) & 0x3f);
    }
    at += static_cast<std::size_t>(extra) + 1;
    return cp;
}

}  // namespace

bool is_white(long cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

std::string_view trim_white(std::string_view text) {
    // From the front: skip whole white code points.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white(decode(text, next))) break;
        begin = next;
    }
    // From the back: find the start of the last code point each time.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        std::size_t next = start;
        long cp = decode(text, next);
        if (next != end || !is_white(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t start = at;
        const long cp = decode(bytes, at);
        const std::size_t length = at - start;
        if (cp < 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        const long least = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < least) return false;
    }
    return true;
}

}  // namespace update
