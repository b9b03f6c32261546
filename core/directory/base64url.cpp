#include "directory/base64url.h"

#include <openssl/evp.h>

#include <vector>

#include "directory/permit_error.h"

namespace Permit {
namespace {
constexpr std::size_t kMaxField = 16384;

bool IsUrlAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

std::string EncodeBase64Url(const std::string& bytes) {
    if (bytes.empty()) return {};
    if (bytes.size() > kMaxField) throw Error("authorization field too large");
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

std::string DecodeBase64Url(const std::string& text) {
    if (text.empty() || text.size() > kMaxField || text.size() % 4 == 1)
        throw Error("invalid authorization encoding");
    std::string standard = text;
    for (char& c : standard) {
        if (!IsUrlAlphabet(c)) throw Error("invalid authorization encoding");
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    std::size_t pad = (4 - standard.size() % 4) % 4;
    standard.append(pad, '=');
    std::vector<unsigned char> out(standard.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                            static_cast<int>(standard.size()));
    // The block decoder counts the pad characters as zero bytes; they are taken off again here.
    if (n < 0 || static_cast<std::size_t>(n) < pad) throw Error("invalid authorization encoding");
    std::string bytes(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n) - pad);
    if (EncodeBase64Url(bytes) != text) throw Error("noncanonical authorization encoding");
    return bytes;
}

}  // namespace Permit
