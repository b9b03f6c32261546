/*
 * Converts text between UTF-16 and UTF-8, folds ASCII case, splits addresses, prints bytes as hex
 * and recognises Windows device names. The encoding and case functions pass the work to the common
 * library; the strict conversion adds an exception where that library reports no result. Nothing
 * here keeps state between calls, so their order does not matter.
 */
#include "base/text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "common/utf8.h"

std::string WideToUtf8(const WideString& text) {
    // The limit counts UTF-16 units; the UTF-8 result can take up to three bytes for each.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "text too long");
    auto out = common::utf16_to_utf8(text);
    if (!out)
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "invalid UTF-16: unpaired surrogate");
    // *out is an lvalue, so without the move the return would copy the string.
    return std::move(*out);
}

std::string WideToUtf8Lenient(const WideString& text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "text too long");
    return common::utf16_to_utf8_lenient(text);
}

WideString Utf8ToWide(const std::string& text) { return common::utf8_to_utf16(text); }

std::string SanitizeUtf8(const std::string& text) { return common::sanitize_utf8(text); }

std::string ToLowerAscii(std::string text) { return common::to_lower_ascii(std::move(text)); }

bool EqualsIgnoreAsciiCase(const std::string& a, const std::string& b) { return common::equals_ignore_ascii_case(a, b); }

bool ParseHostPort(const std::string& address, std::string& host, std::uint16_t& port) {
    if (address.empty()) return false;
    std::size_t colon;
    if (address[0] == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 >= address.size() || address[close + 1] != ':') return false;
        // For "[::1]:80" close is 4, so the host is the three characters "::1" and colon becomes
        // 5.
        host = address.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The first colon splits, so an unbracketed "::1" leaves an empty host and ":1" as the
        // port text, which is refused.
        colon = address.find(':');
        if (colon == std::string::npos) return false;
        host = address.substr(0, colon);
    }
    // Read the port as std::stoi would: white space and a sign, digits, the rest ignored.
    const std::string rest = address.substr(colon + 1);
    const char* begin = rest.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so a stale ERANGE would refuse a good
    // port.
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    if (value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    // ":80" has already written port 80 when it is refused here, so callers must go by the result
    // and not by the outputs.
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
    // The stem ends at the first dot: "nul.tar.gz" gives "nul". Without a dot, find returns npos
    // and substr takes the whole name.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    stem = ToLowerAscii(stem);
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (stem == device) return true;
    }
    // The length test comes first so that stem[3] exists; it also lets "com10" through as an
    // ordinary name.
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}
