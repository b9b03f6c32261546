/*
 * Takes a join's mod list from validation through cache lookup and download to installation.
 * PrepareMods comes first: it empties the verified and hash records, checks the list and brings
 * the mods into the cache. SyncWithGame or SyncWithoutGame then runs InstallMods, which hands one
 * mod at a time to LoadMod; a cached file that does not match goes back through FetchOne. A stop
 * travels through the session's terminate flag, while the reason for it travels through UiState.
 * The mod names live in the run's shared state behind a lock.
 */
#include "content/content_sync.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "content/download.h"
#include "content/install.h"
#include "content/mod_cache.h"
#include "content/mod_list.h"
#include "content/progress.h"
#include "content/sync_state.h"
#include "link/catalogue.h"
#include "link/server_link.h"
#include "platform/file.h"
#include "base/end.h"
#include "base/log.h"
#include "base/options.h"
#include "base/run_part.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace ContentSync {

// Returned by reference, so that RememberModNames and ModNames work on the same list and the same
// lock within a run.
Detail::SyncState& Detail::Sync() { return Core::RunPart<SyncState>::Current(); }

namespace {

Session::State& State() { return Session::CurrentState(); }

// u8string gives UTF-8 on every platform, where string() would use the local code page on Windows;
// the copy turns char8_t into the char that logs and UI texts take.
std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A sync cut short says so only while the state is still its own and nobody ends the session on
// purpose. A stop, the game's close or another join ends it with the state that end shows; the
// run's end comes before the session's and can meet a transfer mid-way, so without this the
// stop's consequence would stand as the last state instead of idle.
bool MayShowStopped() {
    // A state other than Loading means that a more exact reason may already be shown, such as the
    // text of RefuseProtected, and the general one must not replace it.
    std::string detail;
    return UiState::Get(detail) == UiState::Loading && !Core::HasEnded() && !State().ending_logged.load();
}

void RefuseProtected(const Mod& mod) {
    const std::string text = "Mod '" + mod.file_name +
                             "' is protected: the server does not send it, so it has to be put in the cache folder "
                             "by hand: " +
                             Utf8Of(Core::CacheFolder());
    Log::Error(text);
    // The text goes out before the flag, so whoever sees the join ending finds the reason already
    // in place.
    UiState::SetDisconnected(text);
    State().terminate.store(true);
}

enum class Lookup { InCache, Missing, Refused };

// Steps shared by the sync and by the re-fetch of one mod: the cache copy by size, then
// adoption, then the refusal of a protected mod.
Lookup LookUp(const Mod& mod, int index, int total) {
    const std::string suffix = " (" + std::to_string(index) + "/" + std::to_string(total) + ")";
    const auto cache_path = CachePath(mod);
    platform::FileStatus status;
    const int stat_error = platform::StatPath(cache_path, status);
    // Only the size is compared here; a file with the right size but wrong content is caught by
    // InstallMod, after which LoadMod deletes it and fetches again.
    if (stat_error == 0 && status.is_regular && status.size == mod.file_size) {
        Log::Mods(mod.file_name + " found in cache" + suffix);
        return Lookup::InCache;
    }
    if (stat_error == 0) {
        Log::Mods(mod.file_name + " in the cache is not the announced size, checking local files");
        // The memo is keyed by path, so an entry left behind would speak for the next file stored
        // under the same name.
        HashMemo().erase(cache_path);
        platform::RemoveFile(cache_path);
    }
    // Adoption comes before the protection check, because a protected mod can only arrive by hand
    // and would otherwise be refused although its file is there.
    if (AdoptFromCache(mod)) {
        Log::Mods(mod.file_name + " found in cache (adopted)" + suffix);
        return Lookup::InCache;
    }
    if (mod.is_protected) {
        RefuseProtected(mod);
        return Lookup::Refused;
    }
    return Lookup::Missing;
}

void RejectMod(const Mod& mod, const std::string& reason, JoinSide& join) {
    Log::Error("Rejecting mod \"" + mod.file_name + "\": " + reason);
    const std::string shown = "Invalid mod \"" + mod.file_name + "\"";
    UiState::SetDisconnected(shown);
    State().terminate.store(true);
    Log::Net("connection terminated");
    join.SendNotice(shown);
}

void EnsureCacheFolder() {
    const auto folder = Core::CacheFolder();
    platform::FileStatus status;
    if (platform::StatPath(folder, status) == 0 && status.is_directory) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Success is judged by a second look at the folder, not by the error code alone; with a clear
    // code and still no folder, the message falls back to "not a folder".
    if (!error && platform::StatPath(folder, status) == 0 && status.is_directory) return;
    const std::string text = "Cannot create the mod cache " + Utf8Of(folder) + ": " +
                             (error ? error.message() : std::string("not a folder")) +
                             ". Point CacheDirectory in Launcher.cfg at a folder you can write to.";
    Log::Error(text);
    Core::Finish(1, text);
}

}  // namespace

bool PrepareMods(const std::vector<Mod>& mods, JoinSide& join) {
    // Cleared ahead of the empty-list return, so that a join without mods does not keep the
    // records of an earlier one.
    VerifiedMods().clear();
    HashMemo().clear();
    if (mods.empty()) return true;
    std::size_t bad = 0;
    std::string reason;
    if (!ValidateModList(mods, bad, reason)) {
        RejectMod(mods[bad], reason, join);
        return false;
    }
    Log::Mods("server offers " + std::to_string(mods.size()) + " mod(s), checking cache at " +
              Utf8Of(Core::CacheFolder()));
    EnsureCacheFolder();
    AssignHashNames();

    const int total = static_cast<int>(mods.size());
    DownloadQueue queue(join);
    for (int i = 1; i <= total && !Session::Ending(); ++i) {
        const Mod& mod = mods[static_cast<std::size_t>(i - 1)];
        const Lookup found = LookUp(mod, i, total);
        if (found == Lookup::Refused) break;
        if (found == Lookup::InCache) continue;
        DownloadJob job;
        // The job points into the caller's list, which must stay unchanged until the queue is
        // done; the queue ends with this call.
        job.mod = &mod;
        job.index = i;
        queue.Add(std::move(job));
    }
    // Downloads start only after the whole list has been looked up: if mod 4 of 5 is protected and
    // absent, the join stops before anything is fetched for mods 1 to 3. The result of Run is not
    // needed, because a false comes with terminate set and the next check sees that.
    if (!Session::Ending() && !queue.empty()) queue.Run(total);
    if (Session::Ending()) {
        if (MayShowStopped()) UiState::SetDisconnected("The download of the server's mods stopped");
        Log::Net("connection terminated during the mod download");
        return false;
    }
    return true;
}

bool FetchOne(const Mod& mod, int index, int total, JoinSide& join) {
    // LoadMod has just removed the cached copy when it calls this, so the lookup mainly gives
    // adoption another chance before a download.
    const Lookup found = LookUp(mod, index, total);
    if (found == Lookup::InCache) return true;
    if (found == Lookup::Refused) return false;
    DownloadQueue queue(join);
    DownloadJob job;
    job.mod = &mod;
    job.index = index;
    queue.Add(std::move(job));
    return queue.Run(total);
}

void RememberModNames(const std::vector<Mod>& mods) {
    Detail::SyncState& s = Detail::Sync();
    std::lock_guard<std::mutex> guard(s.names_lock);
    s.names.clear();
    for (const auto& mod : mods) s.names.push_back(mod.file_name);
}

std::vector<std::string> ModNames() {
    Detail::SyncState& s = Detail::Sync();
    std::lock_guard<std::mutex> guard(s.names_lock);
    // The copy is made while the guard is held, so the caller can use it without the lock.
    return s.names;
}

void SyncWithGame(const std::vector<Mod>& mods, JoinSide& join) {
    RememberModNames(mods);
    join.SendJoinTarget();
    // An empty list needs no answer from the game and goes straight on; InstallMods then has
    // nothing to load and sends ModsSynced at once unless the session is ending.
    if (!mods.empty() && !join.AskGameReady()) return;
    join.SendModList(ModNames());
    InstallMods(mods, true, join);
}

bool SyncWithoutGame(const std::vector<Mod>& mods, JoinSide& join) {
    RememberModNames(mods);
    return InstallMods(mods, false, join);
}

void HandOverToGame(JoinSide& join) {
    join.SendJoinTarget();
    join.SendModList(ModNames());
    if (!UiState::ServerText().empty()) UiState::Set(UiState::Done, "");
}

bool InstallMods(const std::vector<Mod>& mods, bool wait_for_game, JoinSide& join) {
    const int total = static_cast<int>(mods.size());
    bool failed = false;
    for (int i = 1; i <= total && !Session::Ending(); ++i) {
        if (!LoadMod(mods[static_cast<std::size_t>(i - 1)], i, total, wait_for_game, join)) {
            failed = true;
            break;
        }
    }
    // Ending is checked even when no mod failed, because LoadMod also returns true when terminate
    // cuts its wait for the game short. Without this, ModsSynced would be sent for a join that is
    // over.
    if (failed || Session::Ending()) {
        if (MayShowStopped()) UiState::SetDisconnected("The mod installation stopped");
        Log::Net("connection terminated during mod sync");
        return false;
    }
    ServerLink::Send(Wire::Id::ModsSynced, {});
    if (total > 0) Log::Mods("all " + std::to_string(total) + " mod(s) synced");
    Log::Net("handshake complete");
    return true;
}

bool LoadMod(const Mod& mod, int index, int total, bool wait_for_game, JoinSide& join) {
    const auto user_folder = join.UserFolder();
    // A relative folder would install into wherever the process happens to run.
    if (user_folder.empty()) {
        Log::Error("no user folder to install " + mod.file_name + " into");
        return false;
    }
    const auto mods_folder = user_folder / "mods" / "multiplayer";
    // At most two rounds: a mismatch in round 1 deletes the file and fetches it again, a mismatch
    // in round 2 gives up.
    for (int attempt = 1;; ++attempt) {
        UiState::Set(UiState::Loading, "Loading Resource " + ProgressLabel(mod, index, total));
        std::filesystem::path target;
        const int result = InstallMod(mod, mods_folder, target, [] { State().terminate.store(true); },
                                      Session::Ending);
        if (result == kInstalled) {
            if (!wait_for_game) return true;
            const int poll = Core::GetTimings().content_game_poll_ms;
            while (!State().terminate.load() && !join.TakeGameConfirmed()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(poll));
            }
            return true;
        }
        // No text is set here; if the state is still Loading, InstallMods may show its general
        // one.
        if (result == kInstallFailed) return false;
        // Both must go before FetchOne, since LookUp accepts a file by size and would find the
        // same bad copy again.
        HashMemo().erase(CachePath(mod));
        platform::RemoveFile(CachePath(mod));
        if (attempt == 2) {
            Log::Error("Mod '" + mod.file_name + "' failed verification twice, giving up");
            UiState::SetDisconnected("Failed to verify \"" + mod.file_name + "\"");
            State().terminate.store(true);
            return false;
        }
        Log::Mods(mod.file_name + " in the cache does not match, downloading it again");
        if (!FetchOne(mod, index, total, join)) return false;
    }
}

}  // namespace ContentSync
