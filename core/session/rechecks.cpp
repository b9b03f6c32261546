/*
 * Checks the game files again while a session runs, on one background thread. Server requests
 * arrive through RouteManifestFrame and are queued, while the folder watcher merely raises a flag;
 * RecheckLoop takes either, verifies the files and reports. The verification's mutex guards the
 * queue, the flag and the session's fields, and is released during a check. A check may wait for
 * manifest chunks that the router delivers, so the router must never wait for a check. Stopping
 * sets the stop flag, then wakes a waiting transfer, then joins.
 */
#include "session/rechecks.h"

#include <exception>
#include <system_error>

#include "game/folder_watcher.h"
#include "game/game_folder.h"
#include "session/manifest_transfer.h"
#include "session/session_checks.h"
#include "integrity/verify.h"
#include "link/catalogue.h"
#include "base/log.h"
#include "base/options.h"
#include "base/run_part.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"

namespace Join {
namespace {

using Clock = std::chrono::steady_clock;

bool SessionTerminating() { return Session::CurrentState().terminate.load(); }

std::chrono::milliseconds Interval() { return std::chrono::milliseconds(Core::GetTimings().recheck_interval_ms); }

// Reads the level and the user folder, so the caller holds the verification's mutex. The user's
// own folders count only at the strict level.
std::vector<std::filesystem::path> WatchedFolders(const Verification& v) {
    std::vector<std::filesystem::path> folders = FolderWatcher::BuildFolderList(Game::GameFolder());
    if (v.level == Integrity::Level::strict && !v.user_folder.empty())
        for (const char* name : {"vehicles", "levels", "lua", "ui", "art"}) folders.push_back(v.user_folder / name);
    return folders;
}

void SendReport(Integrity::Level level, const Integrity::Result& result, const std::string& manifest_id) {
    if (!SendIntegrityReport(level, result, manifest_id))
        Log::Debug("(Integrity) could not send the report; the session is probably over");
}

}  // namespace

Verification& SessionVerification() { return Core::RunPart<Verification>::Current(); }

// A std::thread destroyed while joinable ends the process, so a remaining thread is joined here.
// The join is outside the mutex because the loop must take it again before it can leave.
Verification::~Verification() {
    // The session's end has stopped the thread already; this is for a run that ends otherwise.
    std::thread running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop.store(true);
        wake.notify_all();
        running = std::move(thread);
    }
    if (!running.joinable()) return;
    WakeManifestTransfer();
    running.join();
}

// The thread starts even at level off, since the server may still ask for a check later; only the
// watcher is left out. It comes second because starting the thread clears the changed flag, which
// would lose an earlier change.
void Rechecks::Start(const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
                     const std::filesystem::path& user_folder) {
    Verification& v = SessionVerification();
    StartRecheckThread(v, ask, std::move(manifest), user_folder);
    if (ask.level == Integrity::Level::off) return;
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard<std::mutex> lock(v.mutex);
        folders = WatchedFolders(v);
    }
    // Without a watcher the session goes on, and checks asked for by the server still run.
    try {
        FolderWatcher::Start(folders, OnFolderChange);
    } catch (const std::exception& e) {
        Log::Warn(std::string("Could not watch the game folder for changes during this session: ") + e.what());
    }
}

void Rechecks::Stop() { StopRecheckThread(SessionVerification()); }

void StopRecheckThread(Verification& v) {
    std::thread running;
    {
        std::lock_guard<std::mutex> lock(v.mutex);
        v.stop.store(true);
        v.wake.notify_all();
        // Joining itself would deadlock. The stop flag is already set, and the handle stays in
        // place for a later call from another thread to join.
        if (v.thread_id.load() == std::this_thread::get_id()) {
            Log::Debug("(Integrity) the re-check thread cannot wait for itself; it ends after this re-check");
            return;
        }
        // Taking the handle under the mutex lets only one of two concurrent stops join it. It also
        // leaves v.thread empty, which makes OnServerCheckRequest ignore further requests.
        running = std::move(v.thread);
    }
    // Outside the verification mutex: the two mutexes are never held together.
    WakeManifestTransfer();
    if (running.joinable()) running.join();
}

void StartRecheckThread(Verification& v, const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
                        const std::filesystem::path& user_folder) {
    // The old thread must be gone before the fields are overwritten and stop is cleared, or it
    // would carry on with the new session's values.
    StopRecheckThread(v);
    std::lock_guard<std::mutex> lock(v.mutex);
    v.level = ask.level;
    v.manifest_id = ask.manifest_id;
    v.problem = ask.problem;
    v.manifest = std::move(manifest);
    v.user_folder = user_folder;
    v.pending.clear();
    v.changed = false;
    v.stop.store(false);
    // So that a change right after the join is checked at once.
    v.last_check = Clock::now() - Interval();
    try {
        // Started with the mutex held: the new thread blocks at the top of RecheckLoop until this
        // function returns. If it cannot be created, v.thread stays empty.
        v.thread = std::thread(RecheckThreadMain, &v);
    } catch (const std::system_error& e) {
        Log::Warn(std::string("Could not start the game-file re-checks of this session: ") + e.what());
    }
}

void OnFolderChange(const std::atomic<bool>& watcher_stop) {
    // The watcher's thread is one that the session's end stops and joins.
    Session::MarkJoinedThread();
    if (SessionTerminating() || watcher_stop.load()) return;
    Verification& v = SessionVerification();
    std::lock_guard<std::mutex> lock(v.mutex);
    // A flag rather than a queue, so a burst of file changes leads to one check.
    v.changed = true;
    v.wake.notify_all();
}

void OnServerCheckRequest(Verification& v, const VerifyAsk& ask) {
    {
        std::lock_guard<std::mutex> lock(v.mutex);
        if (!v.thread.joinable()) {
            Log::Warn("The server asked for a game-file check but this session has no verifier; ignoring the request");
            return;
        }
        // Only waiting requests are compared. One being checked has already left the queue, so an
        // identical request during that check is queued anew.
        for (const auto& p : v.pending)
            if (p.level == ask.level && p.manifest_id == ask.manifest_id) return;  // that one answers it
        if (v.pending.size() < kMostPendingRequests) {
            v.pending.push_back({ask.level, ask.manifest_id, ask.problem, kServerAskedReason, true});
            v.wake.notify_all();
            return;
        }
    }
    // The refusal is sent from the caller's thread, after the mutex is released, so the server
    // gets an answer without the queue growing.
    Log::Warn("The server has " + std::to_string(kMostPendingRequests) +
              " game-file checks pending; answering this one as failed");
    Integrity::Result refused;
    refused.level = ask.level;
    refused.manifest_id = ask.manifest_id;
    refused.error = "too many pending requests";
    SendReport(ask.level, refused, ask.manifest_id);
}

void RecheckThreadMain(Verification* v) {
    // Lets StopRecheckThread recognise a call from this very thread; cleared at the end because a
    // thread id may be reused.
    v->thread_id.store(std::this_thread::get_id());
    Session::MarkJoinedThread();
    // An exception leaving a thread's function would end the process; here it ends the re-checks
    // only.
    try {
        RecheckLoop(*v);
    } catch (const std::exception& e) {
        Log::Error(std::string("(Integrity) the re-checks stopped: ") + e.what());
    } catch (...) {
        Log::Error("(Integrity) the re-checks stopped");
    }
    v->thread_id.store(std::thread::id{});
}

void RecheckLoop(Verification& v) {
    std::unique_lock<std::mutex> held(v.mutex);
    const auto slice = std::chrono::milliseconds(Core::GetTimings().poll_slice_ms);
    while (!v.stop.load()) {
        RecheckRequest request;
        // Server requests go first and skip the interval, which limits only checks caused by
        // folder changes.
        if (!v.pending.empty()) {
            request = std::move(v.pending.front());
            v.pending.pop_front();
        } else if (!v.changed) {
            v.wake.wait_for(held, slice);
            // The interval runs from the end of the last check of either kind. If it were 30 s and
            // a check ended at second 100, a change at second 110 would be checked at second 130.
            continue;
        } else if (Clock::now() < v.last_check + Interval()) {
            // Woken early by a request or a stop, which are then served at once.
            v.wake.wait_until(held, std::min(v.last_check + Interval(), Clock::now() + slice));
            continue;
        } else {
            // Cleared before the check, so a change made while it runs raises the flag again and
            // leads to another one.
            v.changed = false;
            request = {v.level, v.manifest_id, v.problem, kFolderChangedReason, false};
        }
        // The check takes this mutex itself at the strict level, and the router and the watcher
        // need it meanwhile.
        held.unlock();
        RecheckAndReport(v, request);
        held.lock();
        v.last_check = Clock::now();
    }
}

void RecheckAndReport(Verification& v, const RecheckRequest& request) {
    if (SessionTerminating() || v.stop.load()) return;
    // Nothing to verify: answered with an empty result, without reading a file.
    if (request.level == Integrity::Level::off && request.problem.empty()) {
        Integrity::Result nothing;
        nothing.level = Integrity::Level::off;
        SendReport(Integrity::Level::off, nothing, "");
        return;
    }
    Log::Game("checking the game files again (" + request.reason + ", " + Integrity::LevelName(request.level) + ")");

    Integrity::Result result;
    result.level = request.level;
    result.manifest_id = request.manifest_id;
    const bool strict = request.level == Integrity::Level::strict;
    std::shared_ptr<const Integrity::Manifest> manifest;
    std::filesystem::path user_folder;
    // A problem that came with the request becomes the error of the report, and no file is
    // checked.
    if (!request.problem.empty()) {
        result.error = request.problem;
    } else if (strict) {
        {
            std::lock_guard<std::mutex> lock(v.mutex);
            // The kept manifest serves only its own id. The shared pointer copied here keeps it
            // alive for the whole check, even if v.manifest is replaced.
            if (v.manifest && v.manifest_id == request.manifest_id) manifest = v.manifest;
            user_folder = v.user_folder;
        }
        if (!manifest) {
            std::string reason;
            // Called without the mutex, since the chunks come through the router, which may need
            // it for another request. The stop flag lets the wait be cut short.
            manifest = ObtainReferenceManifest(request.manifest_id, false, &v.stop, reason);
            if (manifest) {
                std::lock_guard<std::mutex> lock(v.mutex);
                v.manifest = manifest;
                v.manifest_id = request.manifest_id;
            } else {
                result.error = "could not obtain the server's reference manifest: " + reason;
            }
        }
    }

    if (result.error.empty()) {
        Integrity::StrictOptions options;
        // With no error at the strict level the manifest is set, either kept or just obtained.
        if (strict) options = SessionStrictOptions(manifest.get(), user_folder, true);
        result = Integrity::Verify(Game::GameFolder(), request.level, Core::CacheFolder(), kRecheckExamples, &v.stop,
                                   strict ? &options : nullptr);
        if (!result.exclusion_note.empty()) Log::Debug("(Integrity) " + result.exclusion_note);
    }
    // A cancelled check says nothing about the files, so it is not reported. It is recognised by
    // the exact error text.
    if (result.error == "the check was cancelled" || SessionTerminating() || v.stop.load()) return;

    if (!result.error.empty() || result.Differs()) {
        Log::Warn("The game files changed while you were playing: " + Integrity::ReportText(result));
        for (const auto& [path, reason] : result.examples) Log::Debug("(Integrity) " + path + ": " + reason);
        SendReport(request.level, result, request.manifest_id);
        return;
    }
    Log::Game("the game files still match: " + Integrity::ReportText(result));
    // A match after a folder change is only logged; the server hears of a match when it asked.
    if (request.from_server) SendReport(request.level, result, request.manifest_id);
}

// True means the frame was of a kind handled here, even if it was then dropped; false leaves it to
// the caller.
bool RouteManifestFrame(const Packet& packet) {
    if (packet.category != 1) return false;
    switch (packet.sub_code) {
        case Wire::SubCodeOf(Wire::Id::CheckRequest):
            OnServerCheckRequest(SessionVerification(), ParseVerifyAsk(packet));
            return true;
        case Wire::SubCodeOf(Wire::Id::ManifestChunk):
        case Wire::SubCodeOf(Wire::Id::ManifestEnd):
            if (!ApplyToCurrentTransfer(packet)) Log::Debug("(Integrity) ignoring a manifest frame nobody asked for");
            return true;
        default:
            return false;
    }
}

}  // namespace Join
