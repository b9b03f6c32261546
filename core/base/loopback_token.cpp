#include "base/loopback_token.h"

#include <mutex>
#include <stdexcept>
#include <system_error>

#include <openssl/rand.h>

#include "base/path_text.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/text.h"

namespace LoopbackToken {
namespace {

std::mutex g_mutex;
std::string g_token;

void Store(std::string token) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_token = std::move(token);
}

}  // namespace

void Create(const std::function<std::filesystem::path()>& user_folder) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        Store({});
        throw std::runtime_error("RAND_bytes failed: cannot generate the loopback auth token");
    }
    const std::string token = HexLower(bytes, sizeof bytes);
    Store(token);
    try {
        const auto folder = user_folder() / "settings";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const auto file = folder / "korvat_loopback.token";
        // Through a side file and a rename, so the game never reads an empty or half-written
        // token; owner-only, since anyone who reads it can talk to the launcher as the game.
        if (platform::WriteFileAtomically(file, token, platform::WriteOptions{true}) != 0) {
            Log::Error("(Auth) failed to write the loopback token file");
            return;
        }
        Log::Debug("(Auth) wrote loopback token to " + PathText(file));
    } catch (const std::exception& e) {
        Log::Error(std::string("(Auth) failed to persist the loopback token: ") + e.what());
    }
}

std::string Current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_token;
}

}  // namespace LoopbackToken
