// SHA-256 as 64 lower-case hex digits, of a file or of bytes fed as they arrive.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>

namespace ContentSync {

struct Sha256ContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Sha256Context = std::unique_ptr<EVP_MD_CTX, Sha256ContextFree>;

// The digest of the file's bytes; empty after an Error line when it cannot be read. Never throws.
std::string Sha256File(const std::filesystem::path& path);
// Throws std::runtime_error "SHA-256 is not available".
Sha256Context NewSha256();
// Throws std::runtime_error "SHA-256 final failed".
std::string FinalHex(EVP_MD_CTX* ctx);

}  // namespace ContentSync
