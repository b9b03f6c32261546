// The session's checks after the one at join: one re-check thread answers the server's later
// check requests and re-checks when the game's folders change, so the server link and the
// folder watcher only queue work and never wait for a verification. The router takes the check
// requests and manifest packets out of the server's traffic during the session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "integrity/check_packets.h"
#include "integrity/manifest.h"
#include "link/packet.h"
#include "session/session_checks.h"

namespace Join {

inline constexpr std::size_t kMostPendingRequests = 32;
inline constexpr std::size_t kRecheckExamples = 12;
inline constexpr const char* kServerAskedReason = "the server asked";
inline constexpr const char* kFolderChangedReason = "something changed in the game or user folder";

struct RecheckRequest {
    Integrity::Level level = Integrity::Level::size;
    std::string manifest_id;
    std::string problem;
    std::string reason;
    bool from_server = false;
};

// The verification state of a run (the run object owns it): one session's verification at a
// time. The mutex guards every member but `stop`, which the verification and the manifest
// transfer read as their cancel flag.
struct Verification {
    Verification() = default;
    // Stops and joins a re-check thread still running, so that it never outlives its state.
    ~Verification();
    Verification(const Verification&) = delete;
    Verification& operator=(const Verification&) = delete;

    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    std::atomic<std::thread::id> thread_id{};
    std::atomic<bool> stop{false};
    std::deque<RecheckRequest> pending;
    bool changed = false;
    std::chrono::steady_clock::time_point last_check{};
    // The session's check from the join.
    Integrity::Level level = Integrity::Level::off;
    std::string manifest_id;
    std::string problem;
    std::shared_ptr<const Integrity::Manifest> manifest;
    std::filesystem::path user_folder;
};
Verification& SessionVerification();

// Stops an earlier thread, stores the session's check and starts a new re-check thread. A
// thread that cannot be made costs a Warn line: the session goes on without re-checks.
void StartRecheckThread(Verification& v, const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
                        const std::filesystem::path& user_folder);
// Ends and joins the re-check thread, cancelling its running verification or transfer. On the
// re-check thread itself it only asks the thread to end (a thread cannot join itself).
void StopRecheckThread(Verification& v);

void OnServerCheckRequest(Verification& v, const VerifyAsk& ask);
// The folder watcher's change callback.
void OnFolderChange(const std::atomic<bool>& watcher_stop);
// True when the packet was a check request or a manifest packet and has been consumed.
bool RouteManifestFrame(const Packet& packet);

void RecheckThreadMain(Verification* v);
void RecheckLoop(Verification& v);
void RecheckAndReport(Verification& v, const RecheckRequest& request);

// The re-checks as the session's verification: the run gives them to its joins. The relay
// reaches the router through the session's side of it (session/channels.h).
class Rechecks : public Verifier {
public:
    void Start(const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
               const std::filesystem::path& user_folder) override;
    void Stop() override;
};

}  // namespace Join
