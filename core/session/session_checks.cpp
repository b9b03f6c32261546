#include "session/session_checks.h"

#include <mutex>

#include "game/game_folder.h"
#include "session/manifest_transfer.h"
#include "base/log.h"

namespace Join {
namespace {

std::mutex g_hooks_lock;
VerificationHooks g_hooks;

VerificationHooks CurrentHooks() {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    return g_hooks;
}

}  // namespace

void SetVerificationHooks(VerificationHooks hooks) {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    g_hooks = std::move(hooks);
}

void StartSessionVerification(const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
                              const std::filesystem::path& user_folder) {
    const VerificationHooks hooks = CurrentHooks();
    if (hooks.start)
        hooks.start(ask, std::move(manifest), user_folder);
    else
        Log::Debug("(Integrity) the session keeps the join's check (" + Integrity::LevelName(ask.level) +
                   "); no re-checks run during this session");
}

void StopVerification() {
    const VerificationHooks hooks = CurrentHooks();
    if (hooks.stop) hooks.stop();
    WakeManifestTransfer();
    DiscardManifestTransfer();
}

Integrity::StrictOptions SessionStrictOptions(const Integrity::Manifest* reference,
                                              const std::filesystem::path& user_folder, bool binaries_by_size) {
    Integrity::StrictOptions options;
    options.reference = reference;
    options.user_folder = user_folder;
    options.binaries_by_size = binaries_by_size;
    const Game::StrictPaths paths = Game::StrictCheckPaths();
    options.launcher_paths = {paths.executable, paths.launcher_folder, paths.cache_folder};
    return options;
}

}  // namespace Join
