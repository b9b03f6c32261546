/*
 * Runs a cached installer over the running copy, either forward to a downloaded update or back to
 * an earlier version, and then ends the application. The install and rollback commands hold the
 * update lock while they check the preconditions, load the saved state and pick an installer;
 * install_cached verifies it, saves a pending record, starts it, and takes the record back out if
 * the start fails. Work that must outlast a command runs on threads that share one cancel flag and
 * are joined when the application ends. The status command works without the update lock, yet it
 * does write state, because it consumes the values that are shown once.
 */
#include "update/testing.h"
#include "update/install.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "lib/clock.h"
#include "lib/commands.h"
#include "lib/folders.h"
#include "lib/interface_log.h"
#include "lib/processes.h"
#include "lib/setup.h"
#include "platform/file.h"
#include "platform/process.h"
#include "update/folders.h"
#include "update/lock.h"
#include "update/timings.h"
#include "update/url.h"
#include "update/version.h"
#include "common/text.h"

namespace update {
namespace {

// Guards g_runner, which a test may set on one thread while an install reads it on another.
std::mutex g_runner_mutex;
std::filesystem::path g_runner;

// Returns a copy, so the caller can use the path after the lock is released. An empty path means
// that the installer is started directly.
std::filesystem::path installer_runner() {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    return g_runner;
}

// The update threads of one application: cancelled and joined by the application's ending step
// (and, for an application that never ran it, when its managed state goes), so none outlives
// the application it was handed.
class UpdateThreads {
public:
    ~UpdateThreads() { end(); }
    // Joined without the lock held, so that a thread that starts another one meanwhile (an
    // accepted rollback starts the restart thread) cannot wait on us while we wait on it. A
    // thread that ends the application from its own body is not waited for by itself: it is
    // joined here once the application's managed state goes.
    void end() {
        // The flag is set before the list is first locked. start() tests the flag and adds its
        // thread under the same mutex, so a thread either is in the list when this loop takes the
        // lock or is not started at all.
        cancelled_.store(true);
        const std::thread::id self = std::this_thread::get_id();
        for (;;) {
            std::list<std::thread> running;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The successor is taken before the splice: afterwards `it` belongs to `running`,
                // and stepping from it would walk the wrong list. Splicing moves the list node
                // itself, so the std::thread object stays where it is.
                for (auto it = threads_.begin(); it != threads_.end();) {
                    auto next = std::next(it);
                    if (it->get_id() != self) running.splice(running.end(), threads_, it);
                    it = next;
                }
            }
            // The loop ends on the first pass that finds nothing to join except, at most, the
            // calling thread's own entry.
            if (running.empty()) return;
            for (auto& t : running)
                if (t.joinable()) t.join();
        }
    }
    // Runs the body on a new thread, or silently drops it once end() has begun. Finished threads
    // stay in the list until end() joins them.
    void start(std::function<void(const std::function<bool()>&)> body) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_.load()) return;  // the application is ending
        threads_.emplace_back([this, body = std::move(body)] {
            // An update thread never takes the application down.
            try {
                // The body gets a callable that reads the shared flag and has to poll it. Nothing
                // interrupts a body that does not, and end() would then wait for as long as the
                // body runs.
                body([this] { return cancelled_.load(); });
            } catch (const std::exception& e) {
                lib::append_interface_log(std::string("[update] an update thread failed: ") + e.what());
            } catch (...) {
                lib::append_interface_log("[update] an update thread failed");
            }
        });
    }

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::list<std::thread> threads_;
};

// Gives the application its thread owner during setup; start_update_thread adds one itself when
// none is there.
const lib::SetupRegistration kThreads{"update-threads", [](lib::AppContext& app) {
    app.managed().manage(std::make_shared<UpdateThreads>());
}};

// The name is joined to the updates directory and then executed, so it is held to one exact shape.
// The prefix has 13 characters and the suffix 4, so the minimum of 17 keeps the length passed to
// substr from wrapping below zero. For "Korvat-Setup-1.2.3.exe", 22 characters long, the middle is
// the 5 characters "1.2.3". Comparing the middle with its trimmed form refuses white space around
// the version, whatever is_version makes of it.
bool valid_installer_name(const std::string& file) {
    const std::string prefix = "Korvat-Setup-", suffix = ".exe";
    if (file.size() < 17 || file.rfind(prefix, 0) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string middle = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    return common::trim_unicode_white(middle) == middle && is_version(middle);
}

// Reads and hashes the whole file on each call. The stored signature is matched against the
// updater's present keys, so an installer whose key has left that list is refused even if it was
// accepted when it was downloaded.
lib::Result<lib::Done> verify_cached(const Updater& updater, const CachedInstaller& installer) {
    auto sig = parse_signature(installer.signature);
    if (!sig) return lib::fail(sig.error());
    return verify_installer_file(updater.updates_dir / installer.file, installer.sha256, sig.value(), installer.version,
                                 installer.branch, updater.trusted_keys);
}

lib::Result<lib::Done> start_installer(const std::filesystem::path& installer) {
    std::vector<std::string> arguments = {"/S", "/R", "/UPDATE"};
    std::filesystem::path program = installer;
    // With a runner set, the runner becomes the program and the installer path its first argument:
    // runner, then installer, "/S", "/R", "/UPDATE".
    if (auto runner = installer_runner(); !runner.empty()) {
        arguments.insert(arguments.begin(), installer.string());
        program = runner;
    }
    // A non-zero return is a system error number. install_cached looks for this message prefix
    // when it logs, so the two texts have to change together.
    if (int error = platform::StartDetachedProcess(program, arguments))
        return lib::fail("could not start the installer: " + platform::SystemErrorText(error));
    return lib::Done{};
}

}  // namespace

}  // namespace update
namespace update::testing {
// Setting an empty path brings back the direct start.
void set_installer_runner(std::filesystem::path program) {
    std::lock_guard<std::mutex> lock(update::g_runner_mutex);
    update::g_runner = std::move(program);
}
}  // namespace update::testing
namespace update {

// A function-local static is created on first use, so it is ready even for code that runs during
// static initialization. The mutex is not recursive: code called with the lock held, such as
// install_cached, must not take it again.
std::mutex& update_lock() {
    static std::mutex lock;
    return lock;
}

// The steady clock keeps changes of the wall clock from stretching or cutting the wait. Slices are
// at most 20 ms, so a cancel is noticed about that soon: a wait of 50 ms sleeps roughly 20, 20 and
// 10.
bool sleep_unless_cancelled(int ms, const std::function<bool()>& cancelled) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cancelled()) return false;
        auto left = end - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    // Catches a cancel that came during the last slice, and also covers a wait of zero or less,
    // which never enters the loop.
    return !cancelled();
}

// Adds a thread owner when the application has none. There is no result to tell the caller that
// the body was dropped because the application is ending.
void start_update_thread(lib::AppContext& app, std::function<void(const std::function<bool()>&)> body) {
    auto threads = app.managed().get<UpdateThreads>();
    if (!threads) {
        app.managed().manage(std::make_shared<UpdateThreads>());
        threads = app.managed().get<UpdateThreads>();
    }
    threads->start(std::move(body));
}

void end_update_threads(lib::AppContext& app) {
    if (auto threads = app.managed().get<UpdateThreads>()) threads->end();
}

// The answer holds for the moment of the call only, since a session or a second process can start
// right after it. The process search uses this executable's own file name in lower case, and the
// own process id is skipped because the search can find this process too.
lib::Result<lib::Done> check_install_preconditions(const lib::AppContext& app) {
    if (auto installed = check_installed_copy(); !installed) return installed;
    if (app.session_running()) return lib::fail(kSessionRunningText);
    const std::filesystem::path exe = platform::ExecutablePath();
    std::string name = exe.filename().string();
    if (!name.empty()) {
        name = ascii_lower(name);
        const std::uint32_t own = platform::CurrentProcessId();
        for (std::uint32_t pid : lib::find_processes({name}))
            if (pid != own) return lib::fail(kOtherProcessText);
    }
    return lib::Done{};
}

// Running 1.4.0 with installed 1.4.0 and previous 1.3.0 gives 1.3.0. Running 1.4.0 with installed
// 1.3.0 also gives 1.3.0, this time from "installed". Running 1.4.0 with installed 1.5.0 gives
// nothing: the candidate is newer than the running copy, and "previous" is not tried after that.
std::optional<CachedInstaller> rollback_target(const UpdateState& state, const std::string& running) {
    std::optional<CachedInstaller> candidate;
    if (state.installed && !same_version(state.installed->version, running)) candidate = state.installed;
    else candidate = state.previous;
    if (candidate && is_newer(running, candidate->version)) return candidate;
    return std::nullopt;
}

// Ends the application only when the full delay has passed; a cancelled wait means that it is
// ending already. Capturing the application by reference relies on the thread being joined before
// the application goes.
void restart_after_install(lib::AppContext& app) {
    start_update_thread(app, [&app](const std::function<bool()>& cancelled) {
        if (sleep_unless_cancelled(timings().restart_delay_ms, cancelled)) app.exit(0);
    });
}

// Takes no lock itself; the commands call it with update_lock held. The record is saved before the
// installer starts, so an install that cannot be recorded is never launched.
lib::Result<lib::Done> install_cached(lib::AppContext& app, const Updater& updater, const CachedInstaller& installer,
                                      const std::optional<std::string>& join, bool rollback) {
    const auto& dir = updater.updates_dir;
    if (!valid_installer_name(installer.file))
        return lib::fail("the cached installer has an unexpected name; download the update again");
    // This first check comes before any state is written, so a damaged or untrusted file leaves
    // the saved state as it was.
    if (auto ok = verify_cached(updater, installer); !ok) return ok;

    std::optional<std::string> kept_join;
    // A join that is empty, longer than 300 bytes or without a colon is dropped without an error,
    // and the install goes on without it.
    if (join && !join->empty() && join->size() <= 300 && join->find(':') != std::string::npos) kept_join = join;
    Pending pending{updater.current_version, installer.version, lib::unix_now(), 0, kept_join, rollback, installer};

    // Only the members this install changes are remembered, so that taking the install back
    // out restores them without undoing what another writer saved meanwhile.
    UpdateState before;
    auto saved = change_state(dir, [&](UpdateState& state) {
        before = state;
        state.pending = pending;
        // An update uses up the ready installer and overrides an earlier skip. A rollback leaves
        // both, so the downloaded update can still be offered afterwards.
        if (!rollback) {
            state.ready.reset();
            state.skip_version.reset();
        }
        return true;
    });
    if (!saved) return lib::fail(saved.error());

    auto sig = parse_signature(installer.signature);
    append_log(dir, "installing " + installer.version + " over " + updater.current_version + " (sha256 " +
                        installer.sha256 + ", signature verified, key " + (sig ? sig->key_id : std::string()) + ")" +
                        (rollback ? ", rollback" : ""));
    emit_progress(app, UpdateProgress{"installing", installer.version, 0, 0, "Restarting to update"});

    // The file is checked once more right before it runs.
    lib::Result<lib::Done> started = verify_cached(updater, installer);
    if (started) started = start_installer(dir / installer.file);
    // A failed second check and a failed start both end here, and in both cases the application
    // keeps running.
    if (!started) {
        (void)change_state(dir, [&](UpdateState& state) {
            // When another writer has replaced the record meanwhile, the state is left alone.
            // Otherwise the older pending record returns, while the ready installer and the
            // skipped version return only where they are still empty: if 1.6.0 was skipped
            // meanwhile, it stays and the remembered 1.5.0 is not put back.
            if (state.pending != pending) return false;
            state.pending = before.pending;
            if (!rollback) {
                if (!state.ready) state.ready = before.ready;
                if (!state.skip_version) state.skip_version = before.skip_version;
            }
            return true;
        });
        const std::string& text = started.error();
        // Text from start_installer already carries the prefix and text from the check does not,
        // so it is added only where it is lacking. The caller gets the text unchanged.
        append_log(dir, text.rfind("could not start the installer: ", 0) == 0 ? text
                                                                                : "could not start the installer: " + text);
        return lib::fail(text);
    }
    restart_after_install(app);
    return lib::Done{};
}

lib::Result<nlohmann::ordered_json> update_status(lib::AppContext& app) {
    auto dir = updates_dir(app);
    if (!dir) return lib::fail(dir.error());
    const std::string running = lib::app_version(app);
    // The report and the join to resume are shown once: taken out under the state lock.
    UpdateState state;
    (void)change_state(dir.value(), [&](UpdateState& s) {
        state = s;
        if (!s.report && !s.resume_join) return false;
        s.report.reset();
        s.resume_join.reset();
        return true;
    });
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // The set removes duplicates and sorts, so two release keys and one beta key give "beta",
    // "release".
    std::set<std::string> channels;
    for (const auto& key : trusted_keys()) channels.insert(key.channel);
    nlohmann::ordered_json out;
    out["current"] = running;
    // A downloaded version that is not newer than the running one is reported as null, for
    // instance after it has been installed.
    out["ready"] = state.ready && is_newer(state.ready->version, running) ? nlohmann::ordered_json(state.ready->version)
                                                                           : nlohmann::ordered_json(nullptr);
    auto target = rollback_target(state, running);
    out["previous"] = target ? nlohmann::ordered_json(target->version) : nlohmann::ordered_json(nullptr);
    if (state.report)
        out["report"] = {{"kind", state.report->kind}, {"from", state.report->from}, {"to", state.report->to}};
    else
        out["report"] = nullptr;
    out["resume_join"] = opt(state.resume_join);
    out["skip_version"] = opt(state.skip_version);
    out["channels"] = nlohmann::ordered_json(std::vector<std::string>(channels.begin(), channels.end()));
    // The error text itself is the value here; null means that this copy can be updated.
    auto installed = check_installed_copy();
    out["unsupported"] = installed ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(installed.error());
    return out;
}

namespace {

// The install commands' shared start: the lock (held by the caller), preconditions, context,
// state.
lib::Result<std::pair<Updater, UpdateState>> prepare(lib::AppContext& app) {
    // The preconditions come first, so a refused install neither builds an updater nor loads the
    // state. The loaded state is a snapshot used to choose the installer; install_cached reads the
    // state again when it changes it.
    if (auto ok = check_install_preconditions(app); !ok) return lib::fail(ok.error());
    auto updater = Updater::create(app);
    if (!updater) return lib::fail(updater.error());
    UpdateState state = load_state(updater->updates_dir);
    return std::make_pair(std::move(updater).value(), std::move(state));
}

// Success is answered as JSON null and a failure as a JSON string.
lib::CommandAnswer answer(const lib::Result<lib::Done>& result) {
    if (!result) return lib::fail(nlohmann::json(result.error()));
    return nlohmann::ordered_json(nullptr);
}

lib::CommandAnswer update_install_command(lib::Invocation& call) {
    const auto join = call.optional_text("resumeJoin");
    // Locked before prepare(), so a call made during a download waits for it and then sees the
    // installer that it left ready.
    std::lock_guard<std::mutex> hold(update_lock());
    auto ready = prepare(call.app());
    if (!ready) return lib::fail(nlohmann::json(ready.error()));
    auto& [updater, state] = ready.value();
    // The version is compared again here because the state may still name a download that the
    // running copy has caught up with.
    if (!state.ready || !is_newer(state.ready->version, updater.current_version))
        return lib::fail(nlohmann::json("no update has been downloaded yet"));
    return answer(install_cached(call.app(), updater, *state.ready, join, false));
}

lib::CommandAnswer update_rollback_command(lib::Invocation& call) {
    std::lock_guard<std::mutex> hold(update_lock());
    auto ready = prepare(call.app());
    if (!ready) return lib::fail(nlohmann::json(ready.error()));
    auto& [updater, state] = ready.value();
    auto target = rollback_target(state, updater.current_version);
    if (!target) return lib::fail(nlohmann::json("no earlier version is cached"));
    return answer(install_cached(call.app(), updater, *target, std::nullopt, true));
}

// Takes no update lock, so the status can be answered while a download or an install holds it.
lib::CommandAnswer update_status_command(lib::Invocation& call) {
    auto status = update_status(call.app());
    if (!status) return lib::fail(nlohmann::json(status.error()));
    return nlohmann::ordered_json(status.value());
}

const lib::CommandRegistration kInstall{"update_install", lib::CommandKind::Async, &update_install_command};
const lib::CommandRegistration kRollback{"update_rollback", lib::CommandKind::Async, &update_rollback_command};
const lib::CommandRegistration kStatus{"update_status", lib::CommandKind::Async, &update_status_command};

}  // namespace
}  // namespace update
