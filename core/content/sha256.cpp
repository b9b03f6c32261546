/*
 * Hashes a file by streaming it through a digest context in 64 KiB pieces, so memory use does not
 * grow with the file. Failures are logged with the path and give an empty string.
 */
#include "content/sha256.h"

#include <exception>
#include <string_view>
#include <vector>

#include "base/path_text.h"
#include "platform/file.h"
#include "base/log.h"

namespace ContentSync {

Sha256Context NewSha256() { return Sha256Context(); }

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
            // A read may fill just part of the buffer, so the digest gets the n bytes returned;
            // zero ends the loop.
            const long n = file.Read(buffer.data(), buffer.size());
            if (n < 0) {
                Log::Error(prefix + "read error");
                return {};
            }
            if (n == 0) break;
            ctx.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        return ctx.final_hex();
    } catch (const std::exception& e) {
        Log::Error(prefix + e.what());
        return {};
    }
}

}  // namespace ContentSync
