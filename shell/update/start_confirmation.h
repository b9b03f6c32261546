// After an install: the new version's first start is counted until the front end confirms it
// (update_confirm_start). At set-up, record_update_start counts the unconfirmed starts, reports
// an install that did not take effect, and starts the start watchdog (which offers the rollback
// when the start is still unconfirmed after its wait) or, from the third unconfirmed start on,
// the rollback prompt at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_context.h"
#include "lib/result.h"
#include "update/state.h"

namespace update {

// Asks the player whether to go back; the product's answers come from the application's own
// question (lib::AppContext::ask_yes_no), taken back once `cancelled` answers true.
class RollbackPrompter {
public:
    virtual ~RollbackPrompter() = default;
    enum class Answer { Yes, No, Failed };
    virtual Answer ask(const std::string& caption, const std::string& text) = 0;
};
std::shared_ptr<RollbackPrompter> rollback_prompter(lib::AppContext& app, std::function<bool()> cancelled);

// The installed record when it is the installer of the version that the pending update
// replaced.
std::optional<CachedInstaller> previous_update_record(const UpdateState& state);

// Thread bodies (run through start_update_thread); `cancelled` ends the wait early.
void update_start_watchdog(lib::AppContext& app, const std::filesystem::path& updates_dir,
                           const std::string& running_version, const std::function<bool()>& cancelled);
void prompt_rollback_now(lib::AppContext& app, const std::string& running_version, const CachedInstaller& record,
                         const std::function<bool()>& cancelled);
void offer_rollback(lib::AppContext& app, const std::string& running_version, const CachedInstaller& record,
                    const std::function<bool()>& cancelled);

// The set-up's bookkeeping after a self-update (see above); best effort.
void record_update_start(lib::AppContext& app);

// update_confirm_start: null, or the save's error text.
lib::Result<lib::Done> confirm_start(lib::AppContext& app);

}  // namespace update
