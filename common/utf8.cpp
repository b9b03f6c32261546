/*
 * Converts between UTF-8 and UTF-16 and checks or repairs UTF-8. Everything that reads UTF-8 here
 * loops over one decoder, which reports malformed input as -1, and each caller decides whether
 * that means failure or U+FFFD. The UTF-16 direction has one shared loop with a strict and a
 * lenient mode.
 */
#include "common/utf8.h"

namespace common {
namespace {

std::optional<std::string> utf16_to_utf8_as(std::u16string_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned long u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so strict mode drops the whole
            // result.
            if (strict) return std::nullopt;
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace

// The caller must pass i below s.size(). Even on -1, i moves forward by at least one byte, which
// is what lets the callers' loops end.
long decode_utf8(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra;
    long cp;
    long min;
    // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF, so they
    // fall through to the error branch.
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; min = 0x10000; }
    else { ++i; return -1; }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= s.size() || (b(j) & 0xC0) != 0x80) {
            // The valid prefix is consumed as one maximal subpart.
            i = j;
            return -1;
        }
        cp = (cp << 6) | (b(j) & 0x3F);
        // Overlong forms and surrogates are refused at the second byte already.
        if (k == 0 && ((c == 0xE0 && b(j) < 0xA0) || (c == 0xED && b(j) > 0x9F) || (c == 0xF0 && b(j) < 0x90) ||
                       (c == 0xF4 && b(j) > 0x8F))) {
            // Only the lead is consumed, so the next byte is judged afresh: ED A0 80 yields -1
            // three times.
            i = i + 1;
            return -1;
        }
    }
    i = j;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
}

// Does not check cp: a surrogate would be encoded as three bytes, so callers must rule it out
// first. For example, 0xE9 becomes C3 A9.
void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (decode_utf8(text, at) < 0) return false;
    return true;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        // One replacement character stands for each failed decode, not for each bad byte; valid
        // sequences are copied unchanged.
        if (decode_utf8(text, i) < 0) out += "\xEF\xBF\xBD";
        else out.append(text, start, i - start);
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        long cp = decode_utf8(text, i);
        if (cp < 0) cp = 0xFFFD;
        if (cp >= 0x10000) {
            // The remaining 20 bits split into two halves, the reverse of the pairing in
            // utf16_to_utf8_as.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) { return utf16_to_utf8_as(text, true); }

// Dereferencing is sound because nullopt is returned only in strict mode.
std::string utf16_to_utf8_lenient(std::u16string_view text) { return *utf16_to_utf8_as(text, false); }

}  // namespace common
