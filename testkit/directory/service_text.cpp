/*
 * Writes random bytes and SHA-256 digests as lowercase hex text, with OpenSSL supplying the bytes
 * and one shared helper encoding them.
 */
#include "service_text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace testkit::directory_service {
namespace {

std::string Hex(const unsigned char* data, std::size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The high half goes first, so the byte 0x2f becomes "2f".
        out.push_back(hex[data[i] >> 4]);
        out.push_back(hex[data[i] & 15]);
    }
    return out;
}

}  // namespace

// The count is in bytes, so asking for 16 gives 32 characters.
std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return Hex(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
}

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    return Hex(digest, n);
}

}  // namespace testkit::directory_service
