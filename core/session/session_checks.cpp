/*
 * Passes the start and end of a session's verification to the verifier held by the current joins,
 * and gathers the options for a strict check.
 */
#include "session/session_checks.h"

#include <utility>

#include "game/game_folder.h"
#include "session/joins.h"
#include "session/manifest_transfer.h"
#include "base/log.h"

namespace Join {

void JoinCheckOnly::Start(const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest>,
                          const std::filesystem::path&) {
    Log::Debug("(Integrity) the session keeps the join's check (" + Integrity::LevelName(ask.level) +
               "); no re-checks run during this session");
}

void StartSessionVerification(const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
                              const std::filesystem::path& user_folder) {
    Session::CurrentJoins().verifier.Start(ask, std::move(manifest), user_folder);
}

void StopVerification() {
    // Stop comes first because it ends and joins the re-check thread, so that thread is no longer
    // using the transfer when it is discarded. JoinCheckOnly's Stop does nothing; with it, the
    // wake below is the one that reaches a waiting transfer.
    Session::CurrentJoins().verifier.Stop();
    WakeManifestTransfer();
    DiscardManifestTransfer();
}

Integrity::StrictOptions SessionStrictOptions(const Integrity::Manifest* reference,
                                              const std::filesystem::path& user_folder, bool binaries_by_size) {
    Integrity::StrictOptions options;
    // A bare pointer: the caller keeps the manifest alive while the options are in use.
    options.reference = reference;
    options.user_folder = user_folder;
    options.binaries_by_size = binaries_by_size;
    const Game::StrictPaths paths = Game::StrictCheckPaths();
    options.launcher_paths = {paths.executable, paths.launcher_folder, paths.cache_folder};
    return options;
}

}  // namespace Join
