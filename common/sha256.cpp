/*
 * Computes a SHA-256 digest incrementally through OpenSSL's EVP interface. Construction starts the
 * digest, updates feed it bytes in order, and finishing returns lowercase hex. An OpenSSL failure
 * in any of these steps throws.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/openssl_holders.h"

namespace common {

struct Sha256::Context {
    MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

// Defaulted here, where Context is complete, so unique_ptr can delete it. A moved-from object has
// no context left to update or finish.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

// Ends the digest; the context takes no more updates afterwards.
std::string Sha256::final_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->ctx.get(), digest, &size) != 1) throw std::runtime_error("SHA-256 final failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex(size * 2, '0');
    for (unsigned int i = 0; i < size; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace common
