/*
 * Converts between bytes and base64 text by passing bits through a small integer, 8 on one side
 * and 6 on the other. Both directions take their digits from the same table, so what one writes
 * the other reads. The checked decoder does the work and names the fault; the plain one calls it
 * and keeps only success or failure.
 */
#include "common/base64.h"

#include <cstdint>

namespace common {
namespace {

const char* alphabet_text(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The alphabets differ only at 62 and 63, so the rest is arithmetic. '=' gives -1, which refuses
// padding anywhere but at a standard text's end.
int value_of(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const char* text = alphabet_text(alphabet);
    if (c == text[62]) return 62;
    if (c == text[63]) return 63;
    return -1;
}

}  // namespace

Base64Decoded decode_base64_checked(std::string_view text, Base64Alphabet alphabet) {
    Base64Decoded out;
    // Clears the bytes decoded so far, so a fault never comes with partial output.
    auto fail = [&](Base64Fault fault) {
        out.bytes.clear();
        out.fault = fault;
        return out;
    };
    // The characters that carry data: all of an unpadded text, a padded one without its '='s.
    std::size_t data = text.size();
    if (alphabet == Base64Alphabet::standard) {
        // At most two '=' are stripped below; a third stays as data and is refused. An empty text
        // passes and gives no bytes.
        if (text.size() % 4 != 0) return fail(Base64Fault::invalid);
        while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
    }
    // One character alone cannot hold a byte: no encoder writes it.
    if (data % 4 == 1) return fail(Base64Fault::invalid);
    out.bytes.reserve(data / 4 * 3 + 2);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data; ++i) {
        const int v = value_of(text[i], alphabet);
        if (v < 0) return fail(Base64Fault::invalid);
        // Only the low `bits` bits still matter; older ones shift out. "TQ==" has digits 19 and
        // 16: group 1232, 12 bits, so 1232 >> 4 is 77, 'M', and four zero bits remain.
        group = (group << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.bytes.push_back(static_cast<char>((group >> bits) & 0xff));
        }
    }
    // The bits left over after the last whole byte must be zero: one text, one spelling.
    if (bits > 0 && (group & ((1u << bits) - 1)) != 0) return fail(Base64Fault::noncanonical);
    return out;
}

std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet) {
    Base64Decoded decoded = decode_base64_checked(text, alphabet);
    if (decoded.fault != Base64Fault::none) return std::nullopt;
    return std::move(decoded.bytes);
}

std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet) {
    const char* digits = alphabet_text(alphabet);
    const bool pad = alphabet == Base64Alphabet::standard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Without the unsigned char step, a byte from 0x80 up could be sign-extended and spoil the
        // other digits.
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(digits[(group >> 18) & 63]);
        out.push_back(digits[(group >> 12) & 63]);
        // One last byte gives two digits, two bytes give three; '=' fills the rest only in the
        // standard alphabet.
        if (i + 1 < bytes.size()) out.push_back(digits[(group >> 6) & 63]);
        else if (pad) out.push_back('=');
        if (i + 2 < bytes.size()) out.push_back(digits[group & 63]);
        else if (pad) out.push_back('=');
    }
    return out;
}

}  // namespace common
