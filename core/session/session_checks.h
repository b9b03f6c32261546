// The session's verification after the check at join: started by the check at join, stopped
// by the session's end. The run gives its joins the re-checks (session/rechecks.h); joins
// without them (the join's own tests) keep the join's check for the whole session.
#pragma once

#include <filesystem>
#include <memory>

#include "integrity/check_packets.h"
#include "integrity/manifest.h"
#include "integrity/result.h"

namespace Join {

class Verifier {
public:
    virtual ~Verifier() = default;
    virtual void Start(const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
                       const std::filesystem::path& user_folder) = 0;
    // Ends and joins the re-check thread. It must wake a waiting manifest transfer through
    // WakeManifestTransfer (under the transfer's mutex), never by a bare notify.
    virtual void Stop() = 0;
};

// No re-checks: a start only records the join's check.
class JoinCheckOnly : public Verifier {
public:
    void Start(const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
               const std::filesystem::path& user_folder) override;
    void Stop() override {}
};

// The strict level's options for a check of the session: the reference, the user folder, and the
// launcher's own files, which the whole-folder scan leaves out.
Integrity::StrictOptions SessionStrictOptions(const Integrity::Manifest* reference,
                                              const std::filesystem::path& user_folder, bool binaries_by_size);

void StartSessionVerification(const VerifyAsk& ask, std::shared_ptr<const Integrity::Manifest> manifest,
                              const std::filesystem::path& user_folder);
// Stops the re-check thread, then drops the current manifest transfer (the two mutexes are
// never held together). Never called on the re-check thread itself.
void StopVerification();

}  // namespace Join
