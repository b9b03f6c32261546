/*
 * Answers the server's check request on the calling thread and reports the outcome. The request is
 * parsed into a level, a manifest id and possibly a problem; a strict check first obtains the
 * reference manifest, then the files are verified while a helper thread watches for the session's
 * end. A bad request or a missing manifest is reported as an error result instead of failing the
 * join. Once the report is sent, the session's verification starts with the same request and
 * manifest.
 */
#include "session/check_at_join.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "game/game_folder.h"
#include "game/user_folder.h"
#include "integrity/check_packets.h"
#include "session/manifest_transfer.h"
#include "integrity/paths.h"
#include "session/session_checks.h"
#include "integrity/verify.h"
#include "base/log.h"
#include "base/options.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Join {
namespace {

constexpr std::size_t kMaxExamples = 12;


// The verification reads one cancel flag; this raises it as soon as the run ends or the session
// is told to terminate, so that a stop cuts even a cold full check of many gigabytes short.
class CancelWatch {
public:
    CancelWatch()
        : watcher_([this] {
              while (!done_.load()) {
                  if (Session::Ending()) {
                      cancel_.store(true);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~CancelWatch() {
        // Ends the polling loop; the join then waits at most about one 20 ms sleep.
        done_.store(true);
        watcher_.join();
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;
    // Valid only while this object lives, so the verification must finish inside its scope.
    const std::atomic<bool>* flag() const { return &cancel_; }

private:
    // Both flags must stay declared before the thread: members are initialized in this order, and
    // the thread reads them as soon as it starts.
    std::atomic<bool> cancel_{false};
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

bool SendOrFail(Integrity::Level level, const Integrity::Result& result, const std::string& manifest_id) {
    if (SendIntegrityReport(level, result, manifest_id)) return true;
    Session::SendNotice("Connection lost during handshake");
    return false;
}

}  // namespace

bool CheckAtJoin(const Packet& request) {
    const VerifyAsk ask = ParseVerifyAsk(request);
    const bool strict = ask.level == Integrity::Level::strict;
    const std::filesystem::path game_folder = Game::GameFolder();
    // Looked up only for a strict request without a problem; otherwise the path stays empty.
    const std::filesystem::path user_folder = strict && ask.problem.empty() ? Game::UserFolder() : std::filesystem::path();
    SetReportFolders({game_folder, user_folder});

    // Nothing is verified at this level, but the server still gets a report, with an empty result
    // and no manifest id.
    if (ask.level == Integrity::Level::off && ask.problem.empty()) {
        if (!SendOrFail(Integrity::Level::off, Integrity::Result{}, "")) return false;
        StartSessionVerification(ask, nullptr, {});
        return true;
    }

    Integrity::Result result;
    // Filled in here so that an error result, which never reaches Verify, still carries the
    // requested level and id.
    result.level = ask.level;
    result.manifest_id = ask.manifest_id;
    std::shared_ptr<const Integrity::Manifest> manifest;
    if (!ask.problem.empty()) {
        result.error = ask.problem;
    } else if (strict) {
        std::string reason;
        manifest = ObtainReferenceManifest(ask.manifest_id, true, nullptr, reason);
        if (!manifest) {
            // A refusal during the transfer, or the session's end: the transfer said why.
            if (Session::CurrentState().terminate.load()) return false;
            result.error = "could not obtain the server's reference manifest: " + reason;
        }
    }

    if (result.error.empty()) {
        UiState::Set(UiState::Loading, kCheckingGameFilesDetail);
        Integrity::StrictOptions options;
        if (strict) {
            options = SessionStrictOptions(manifest.get(), user_folder, false);
            Log::Game("user folder judged by the strict check: " + Integrity::PathToUtf8(user_folder));
        }
        {
            // The inner scope joins the watcher before the session's end is tested below. Verify's
            // return value replaces the whole result, including the fields set above.
            const CancelWatch cancel;
            result = Integrity::Verify(game_folder, ask.level, Core::CacheFolder(), kMaxExamples, cancel.flag(),
                                       strict ? &options : nullptr);
        }
        // A stop or the session's end cancelled the check: no verdict to report.
        if (Session::Ending()) return false;
        if (!result.exclusion_note.empty()) Log::Warn(result.exclusion_note);
    }

    const std::string line = Integrity::ReportText(result);
    if (result.error.empty() && !result.Differs())
        Log::Game(line);
    else
        Log::Warn(line);
    for (const auto& [path, reason] : result.examples) Log::Debug("(Integrity) " + path + ": " + reason);

    // Differences and errors are sent too and do not fail the join here; only a failed send does.
    if (!SendOrFail(ask.level, result, ask.manifest_id)) return false;
    StartSessionVerification(ask, manifest, user_folder);
    return true;
}

}  // namespace Join
