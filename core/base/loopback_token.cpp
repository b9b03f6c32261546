#include "base/loopback_token.h"

#include <mutex>
#include <stdexcept>
#include <system_error>

#include <openssl/rand.h>

#include "base/path_text.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/command_line.h"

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
    // The game finds the launcher only through this file: a user folder that cannot take it
    // (a file where the folder should be, no room, no permission) ends the run, rather than
    // leaving it waiting for a game that can never attach.
    std::filesystem::path file;
    int error = 0;
    try {
        const auto folder = user_folder() / "settings";
        file = folder / "korvat_loopback.token";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // Through a side file and a rename, so the game never reads an empty or half-written
        // token; owner-only, since anyone who reads it can talk to the launcher as the game.
        error = platform::WriteFileAtomically(file, token, platform::WriteOptions{.secret = true});
    } catch (const std::exception& e) {
        Core::RefuseSetting(Core::kUnusableSetting,
                            std::string("(Auth) could not find the game's user folder for the loopback token: ") +
                                e.what() + "; the game cannot attach without it. Check the game's user folder (--user-path)");
    }
    if (error != 0) {
        Core::RefuseSetting(Core::kUnusableSetting, "(Auth) could not write the loopback token to " +
                                                        PathText(file) + ": " + platform::SystemErrorText(error) +
                                                        "; the game cannot attach without it. Check the game's user "
                                                        "folder (--user-path)");
    }
    Log::Debug("(Auth) wrote loopback token to " + PathText(file));
}

std::string Current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_token;
}

}  // namespace LoopbackToken
