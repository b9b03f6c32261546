/*
 * Follows a pending update from the new version's start to its confirmation or rollback, with
 * update.json carrying the facts from one run to the next. record_update_start runs first: it
 * counts the start or closes the pending record, then hands a thread either the wait or the
 * immediate question, and both paths lead to offer_rollback. confirm_start clears the pending
 * record, which is how a watchdog that wakes later learns that there is nothing to ask. Both edit
 * the state through change_state, so neither overwrites the other's edit, and the questions are
 * asked outside its lock.
 */
#include "update/testing.h"
#include "update/start_confirmation.h"

#include <mutex>

#include "lib/commands.h"
#include "lib/folders.h"
#include "update/download.h"
#include "update/folders.h"
#include "update/install.h"
#include "update/timings.h"
#include "update/updater.h"
#include "update/version.h"

namespace update {
namespace {

// The application's own question (a dialog of the desktop program, taken back when the update
// thread is cancelled, or the system's message box).
class ApplicationPrompter : public RollbackPrompter {
public:
    ApplicationPrompter(lib::AppContext& app, std::function<bool()> cancelled)
        : app_(app), cancelled_(std::move(cancelled)) {}
    Answer ask(const std::string& caption, const std::string& text) override {
        // Whatever is neither yes nor no becomes Failed, which offer_rollback treats like a
        // refusal: nothing gets installed without a clear Yes.
        switch (app_.ask_yes_no(caption, text, cancelled_)) {
        case lib::YesNo::Yes: return Answer::Yes;
        case lib::YesNo::No: return Answer::No;
        default: return Answer::Failed;
        }
    }

private:
    lib::AppContext& app_;
    std::function<bool()> cancelled_;
};

std::mutex g_prompter_mutex;
std::shared_ptr<RollbackPrompter> g_prompter;

}  // namespace
}  // namespace update

namespace update::testing {
void set_rollback_prompter(std::shared_ptr<RollbackPrompter> prompter) {
    std::lock_guard<std::mutex> lock(update::g_prompter_mutex);
    // A null pointer brings the application's own question back. A caller that already holds the
    // old prompter keeps it alive through its shared_ptr.
    update::g_prompter = std::move(prompter);
}
}  // namespace update::testing

namespace update {

std::shared_ptr<RollbackPrompter> rollback_prompter(lib::AppContext& app, std::function<bool()> cancelled) {
    std::lock_guard<std::mutex> lock(g_prompter_mutex);
    // Returns a shared copy so that ask(), which may block for long, runs after the mutex is
    // released.
    if (g_prompter) return g_prompter;
    return std::make_shared<ApplicationPrompter>(app, std::move(cancelled));
}

std::optional<CachedInstaller> previous_update_record(const UpdateState& state) {
    if (!state.pending || !state.installed) return std::nullopt;
    // Until confirm_start moves it on, `installed` still describes the version before the update.
    // With pending 1.4.0 to 1.5.0, an installed 1.4.0 is returned; an installed 1.3.0 is not,
    // since it would go back too far.
    if (same_version(state.installed->version, state.pending->from)) return state.installed;
    return std::nullopt;
}

void offer_rollback(lib::AppContext& app, const std::string& running, const CachedInstaller& record,
                    const std::function<bool()>& cancelled) {
    auto updater = Updater::create(app);
    if (!updater) return;
    const auto& dir = updater->updates_dir;
    append_log(dir, running + " has not finished starting; offering " + record.version);
    const std::string text = "Korvat " + running + " не запустился как следует. Вернуть версию " + record.version +
                             "?\n\nKorvat " + running + " did not finish starting. Go back to version " +
                             record.version + "?";
    // Failed is logged as declined too. The pending record is not touched on this path, so a later
    // unconfirmed start can lead to the question again.
    if (rollback_prompter(app, cancelled)->ask("Korvat", text) != RollbackPrompter::Answer::Yes) {
        append_log(dir, "rollback declined");
        return;
    }
    // Runs after the answer, so it judges the conditions at the time of the install and not those
    // when the question opened.
    if (auto ok = check_install_preconditions(app); !ok) {
        append_log(dir, "rollback not possible: " + ok.error());
        return;
    }
    if (auto installed = install_cached(app, updater.value(), record, std::nullopt, true); !installed)
        append_log(dir, "rollback failed: " + installed.error());
}

void update_start_watchdog(lib::AppContext& app, const std::filesystem::path& dir, const std::string& running,
                           const std::function<bool()>& cancelled) {
    if (!sleep_unless_cancelled(timings().start_watchdog_ms, cancelled)) return;
    // Must be read after the wait: confirm_start may have cleared the pending record in the
    // meantime, and a copy from before would offer a rollback of a working version.
    UpdateState state = load_state(dir);
    const bool unconfirmed = state.pending && same_version(state.pending->to, running);
    auto record = previous_update_record(state);
    if (unconfirmed && record) offer_rollback(app, running, *record, cancelled);
}

void prompt_rollback_now(lib::AppContext& app, const std::string& running, const CachedInstaller& record,
                         const std::function<bool()>& cancelled) {
    offer_rollback(app, running, record, cancelled);
}

void record_update_start(lib::AppContext& app) {
    auto dir = updates_dir(app);
    if (!dir) return;
    const std::string running = lib::app_version(app);
    // These two carry the decision out of the callback, so the thread starts after the state lock
    // is released. They stay set even when the save fails, so the watchdog or prompt still runs
    // then.
    enum class Next { None, Watchdog, Prompt } next = Next::None;
    std::optional<CachedInstaller> prompt_record;
    (void)change_state(dir.value(), [&](UpdateState& state) {
        if (!state.pending) return false;
        const UpdateState loaded = state;
        Pending& p = *state.pending;
        if (same_version(p.to, running)) {
            // Stops at the largest value; wrapping to 0 would send a long-failing version back to
            // the watchdog's wait.
            if (p.starts < 0xffffffffu) ++p.starts;
            // The count already includes this start: a stored 1 becomes 2 and waits, a stored 2
            // becomes 3 and prompts. Without a matching record even the third start takes the
            // watchdog path.
            prompt_record = p.starts > 2 ? previous_update_record(state) : std::nullopt;
            next = prompt_record ? Next::Prompt : Next::Watchdog;
        } else {
            // The old version is still running, so the install did not take effect. If a third
            // version runs, say 1.6.0 with 1.4.0 to 1.5.0 pending, the record is dropped without a
            // report.
            if (same_version(p.from, running)) {
                state.report = Report{"failed", p.from, p.to};
                // The same update can be installed again; a failed rollback's installer is not
                // offered as an update.
                if (!p.rollback) state.ready = p.installer;
            }
            // Comes last because `p` refers into this optional and is dead after the reset.
            state.pending.reset();
        }
        return !(state == loaded);
    });
    if (next == Next::Watchdog) {
        append_log(dir.value(), "started " + running + " after an update; waiting for the window");
        const auto folder = dir.value();
        // The folder and version are copied because this function returns while the thread still
        // waits; `app` is held by reference and must outlive the thread.
        start_update_thread(app, [&app, folder, running](const std::function<bool()>& cancelled) {
            update_start_watchdog(app, folder, running, cancelled);
        });
    } else if (next == Next::Prompt) {
        const CachedInstaller record = *prompt_record;
        start_update_thread(app, [&app, running, record](const std::function<bool()>& cancelled) {
            prompt_rollback_now(app, running, record, cancelled);
        });
    }
}

lib::Result<lib::Done> confirm_start(lib::AppContext& app) {
    auto dir = updates_dir(app);
    if (!dir) return lib::fail(dir.error());
    const std::string running = lib::app_version(app);
    bool confirmed = false;
    auto saved = change_state(dir.value(), [&](UpdateState& state) {
        // A repeated confirmation finds no pending record, writes nothing and still succeeds.
        if (!state.pending || !same_version(running, state.pending->to)) return false;
        Pending p = *state.pending;
        state.pending.reset();
        std::optional<CachedInstaller> set_aside;
        // With 1.4.0 installed and 1.5.0 running, 1.4.0 becomes `previous`. If the installed
        // record already names the running version, `previous` ends up empty.
        if (state.installed && !same_version(state.installed->version, running)) set_aside = state.installed;
        state.previous = set_aside;
        state.installed = p.installer;
        state.report = Report{p.rollback ? "rolled-back" : "updated", p.from, p.to};
        // After a rollback from 1.5.0 to 1.4.0 this holds 1.5.0, the version just left. An
        // ordinary update leaves the field alone.
        if (p.rollback) state.skip_version = p.from;
        state.resume_join = p.join;
        // A waiting installer survives only if it is newer: with 1.5.0 running, 1.5.0 is dropped
        // and 1.6.0 stays.
        if (state.ready && !is_newer(state.ready->version, running)) state.ready.reset();
        confirmed = true;
        return true;
    });
    if (!saved) return lib::fail(saved.error());
    if (!confirmed) return lib::Done{};
    // Pruning waits for the save and works from the state that was written, so a failed save
    // leaves the installers alone.
    prune_installers(dir.value(), saved.value());
    append_log(dir.value(), running + " is up; update complete");
    return lib::Done{};
}

namespace {

lib::CommandAnswer update_confirm_start_command(lib::Invocation& call) {
    auto done = confirm_start(call.app());
    if (!done) return lib::fail(nlohmann::json(done.error()));
    return nlohmann::ordered_json(nullptr);
}

const lib::CommandRegistration kConfirm{"update_confirm_start", lib::CommandKind::Sync, &update_confirm_start_command};

}  // namespace
}  // namespace update
