/*
 * Converts between bytes and base64 text through a 24-bit group, which holds three bytes or four
 * 6-bit values. kAlphabet turns a value into its character and value_of turns it back, so the two
 * must change together. Decoding can refuse its input; encoding accepts any bytes.
 */
#include "update/base64.h"

#include <cstdint>

namespace update {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The -1 covers '=' too, which is how padding in a wrong place is refused.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // Only the last two characters count as padding: in "====" the first two are still looked up
    // and refused. An empty text decodes to an empty string, not to none.
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const bool padding = last && j >= 4 - pad;
            int v = padding ? 0 : value_of(text[i + j]);
            if (v < 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        // "TQ==" gives 19 << 18 | 16 << 12 = 0x4D0000, so one byte, 0x4D. "TR==" leaves 0x1000
        // under the 16-bit mask and is refused.
        const std::size_t bytes = last ? 3 - pad : 3;
        // One text, one spelling: the bits that padding leaves over must be zero.
        if (last && pad > 0 && (group & ((1u << (8 * pad)) - 1)) != 0) return std::nullopt;
        for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xff));
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Without the unsigned cast, a byte above 0x7f could sign-extend and spoil the higher
        // bits.
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
    }
    return out;
}

}  // namespace update
