#include "base/text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point or -1 for an invalid sequence,
// advancing `i` past what was consumed (one byte for an invalid lead or a truncated sequence).
long DecodeUtf8(const std::string& s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra;
    long cp;
    long min;
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; min = 0x10000; }
    else { ++i; return -1; }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= s.size() || (b(j) & 0xC0) != 0x80) {
            // Consume the valid prefix as one maximal subpart, as MultiByteToWideChar does.
            i = j;
            return -1;
        }
        cp = (cp << 6) | (b(j) & 0x3F);
        if (k == 0) {
            // Reject overlong forms and surrogates at the second byte already.
            if ((c == 0xE0 && b(j) < 0xA0) || (c == 0xED && b(j) > 0x9F) || (c == 0xF0 && b(j) < 0x90) ||
                (c == 0xF4 && b(j) > 0x8F)) {
                i = i + 1;
                return -1;
            }
        }
    }
    i = j;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
}

void AppendUtf8(std::string& out, unsigned long cp) {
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

std::string WideToUtf8Impl(const WideString& text, bool strict) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "text too long");
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned long u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            unsigned long cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (strict)
                throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                        "invalid UTF-16: unpaired surrogate");
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

}  // namespace

std::string WideToUtf8(const WideString& text) { return WideToUtf8Impl(text, true); }
std::string WideToUtf8Lenient(const WideString& text) { return WideToUtf8Impl(text, false); }

WideString Utf8ToWide(const std::string& text) {
    WideString out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        long cp = DecodeUtf8(text, i);
        if (cp < 0) cp = 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string SanitizeUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        long cp = DecodeUtf8(text, i);
        if (cp < 0) out += "\xEF\xBF\xBD";
        else out.append(text, start, i - start);
    }
    return out;
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool EqualsIgnoreAsciiCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

bool ParseHostPort(const std::string& address, std::string& host, std::uint16_t& port) {
    if (address.empty()) return false;
    std::size_t colon;
    if (address[0] == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 >= address.size() || address[close + 1] != ':') return false;
        host = address.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = address.find(':');
        if (colon == std::string::npos) return false;
        host = address.substr(0, colon);
    }
    // Read the port as std::stoi would: white space and a sign, digits, the rest ignored.
    const std::string rest = address.substr(colon + 1);
    const char* begin = rest.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    if (value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return !host.empty();
}

std::string HexLower(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xF];
    }
    return out;
}

bool IsWindowsDeviceName(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    stem = ToLowerAscii(stem);
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (stem == device) return true;
    }
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}
