#include "content/sha256.h"

#include <stdexcept>
#include <vector>

#include "base/path_text.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/text.h"

namespace ContentSync {

Sha256Context NewSha256() {
    Sha256Context ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return ctx;
}

std::string FinalHex(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    return HexLower(digest, length);
}

std::string Sha256File(const std::filesystem::path& path) {
    const std::string prefix = "Cannot hash '" + PathText(path) + "': ";
    try {
        platform::ReadFile file;
        if (!file.Open(path, true)) {
            Log::Error(prefix + "the file cannot be opened");
            return {};
        }
        auto ctx = NewSha256();
        std::vector<char> buffer(65536);
        for (;;) {
            const long n = file.Read(buffer.data(), buffer.size());
            if (n < 0) {
                Log::Error(prefix + "read error");
                return {};
            }
            if (n == 0) break;
            if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
                throw std::runtime_error("SHA-256 update failed");
            }
        }
        return FinalHex(ctx.get());
    } catch (const std::exception& e) {
        Log::Error(prefix + e.what());
        return {};
    }
}

}  // namespace ContentSync
