// session_start, session_stop and session_running: one run of the core at a time, in the
// shell's own process.
#include <chrono>
#include <thread>

#include "korvat/core_api.h"
#include "lib/commands.h"
#include "lib/helper_dir.h"
#include "lib/interface_log.h"
#include "lib/path_argument.h"
#include "lib/setup.h"
#include "lib/text.h"
#include "session/arguments.h"
#include "session/cache_folder.h"
#include "session/core_sinks.h"
#include "session/running.h"
#include "session/session_flag.h"
#include "session/session_thread.h"
#include "session/session_timings.h"

namespace session {
namespace {

constexpr const char* kStillRunning = "the previous game session is still running or stopping";
constexpr const char* kStillStopping = "The previous session is still stopping";

// Waits in steps until no session is active; false when the deadline passed first.
bool wait_until_idle(Running& running, int total_ms, const std::stop_token& stop) {
    // The steady clock keeps a change of the system time from stretching or cutting short the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    // Idle is tested before the deadline, so an idle state gives true even with a wait of 0 ms.
    // The caller must not hold running.mutex: is_running locks it, and the session thread needs it
    // to clear `active`.
    while (is_running(running)) {
        if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(session_timings().wait_step_ms));
    }
    return true;
}

StartRequest read_request(lib::Invocation& call) {
    StartRequest r;
    r.server = call.text("server");
    r.session_id = call.text("sessionId");
    r.fingerprint = call.optional_text("fingerprint");
    r.name = call.optional_text("name");
    r.ticket = call.optional_text("ticket");
    r.account_ticket = call.optional_boolean("accountTicket").value_or(false);
    r.game_dir = call.optional_text("gameDir");
    r.renderer = call.optional_text("renderer");
    r.server_name = call.optional_text("serverName");
    return r;
}

// The start asks an active run to end, waits for it, then commits the new one under the lock. The
// mutex is free during the wait because the ending session thread needs it, so `closing` and
// `active` are tested again before the commit.
lib::CommandAnswer session_start_command(lib::Invocation& call) {
    auto running = call.state<Running>("session::Running");
    const StartRequest request = read_request(call);
    {
        std::lock_guard<std::mutex> lock(running->mutex);
        if (running->closing) return lib::fail(nlohmann::json(kEndingText));
    }
    // Only the shape is checked: "example" is refused, "example:7777" goes on, and the port is not
    // parsed here.
    if (lib::is_blank(request.server) || request.server.find(':') == std::string::npos)
        return lib::fail(nlohmann::json("\"" + request.server + "\" is not a host:port address"));
    if (request.game_dir) {
        if (auto checked = lib::check_path_argument(*request.game_dir); !checked)
            return lib::fail(nlohmann::json(checked.error()));
    }
    // Both folders are resolved before the running session is told to stop, so a failure here
    // leaves that session untouched.
    auto helper = lib::helper_dir(call.app());
    if (!helper) return lib::fail(nlohmann::json(helper.error()));
    auto cache = resolve_cache_dir(call.app());
    if (!cache) return lib::fail(nlohmann::json(cache.error()));

    {
        std::lock_guard<std::mutex> lock(running->mutex);
        if (running->closing) return lib::fail(nlohmann::json(kEndingText));
        // The check and core_stop share one lock, so the session thread cannot clear `active`
        // between them.
        if (running->active) {
            core_stop();
            set_session_flag(false);
        }
    }
    // When this wait fails, the start is refused although the previous session has already been
    // told to stop.
    if (!wait_until_idle(*running, session_timings().previous_session_ms, call.stop()))
        return lib::fail(nlohmann::json(kStillRunning));

    std::vector<std::string> args;
    std::shared_ptr<LogTail> tail = std::make_shared<LogTail>();
    {
        std::lock_guard<std::mutex> lock(running->mutex);
        // The application's end may have begun while this start waited: its stop has then
        // looked already, so a session committed now would run on into the process's exit.
        if (running->closing) return lib::fail(nlohmann::json(kEndingText));
        // Two starts can both have seen the idle state while waiting. The first to take the lock
        // commits; the second finds `active` set and is refused.
        if (running->active) return lib::fail(nlohmann::json(kStillRunning));
        // stop_session needs the mutex held here, so it finds either no new session or one
        // completely set up, never a state between these steps.
        set_session_flag(true);
        args = session_arguments(request, helper.value(), cache.value());
        core_prepare();
        running->active = true;
        running->log_tail = tail;
        // This pointer does not own the application; release_application clears it before the
        // application goes away.
        running->reports_to = &call.app();
        lib::AppContext& app = call.app();
        // The id is copied because `request` ends with this call, while the handler stays
        // installed. The application is held by reference until release_application replaces the
        // handler.
        install_status_handler([&app, id = request.session_id](const std::string& text) {
            emit_session_status(app, id, text);
        });
        install_log_handler([tail](const std::string& line) { push_log_line(*tail, line); });
        core_set_sinks(&core_state_sink, &core_log_sink);
        // The thread must take this mutex before it reports its exit, so even a core that returns
        // at once cannot clear `active` until this block ends.
        auto started = start_session_thread(std::move(args), request.session_id, tail, running);
        if (!started) {
            // No thread will ever clear `active`: undo what this start set, so the shell is not
            // left believing a session runs (no later start or stop could end it).
            install_status_handler({});
            install_log_handler({});
            core_stop();
            set_session_flag(false);
            running->active = false;
            lib::append_interface_log("[session] " + started.error());
            return lib::fail(nlohmann::json(started.error()));
        }
    }
    // Success means only that the thread was started; the run's exit code arrives later in
    // "session-exit".
    return nlohmann::ordered_json("in-process");
}

lib::CommandAnswer session_stop_command(lib::Invocation& call) {
    auto running = call.state<Running>("session::Running");
    if (!stop_session(*running, call.stop())) return lib::fail(nlohmann::json(kStillStopping));
    return nlohmann::ordered_json();
}

lib::CommandAnswer session_running_command(lib::Invocation& call) {
    auto running = call.state<Running>("session::Running");
    return nlohmann::ordered_json(is_running(*running));
}

const lib::CommandRegistration kStart{"session_start", lib::CommandKind::Async, &session_start_command};
const lib::CommandRegistration kStop{"session_stop", lib::CommandKind::Async, &session_stop_command};
const lib::CommandRegistration kRunning{"session_running", lib::CommandKind::Sync, &session_running_command};
// The detached session thread shares ownership of Running, so the mutex and flags stay valid for
// it even if the managed state goes first.
const lib::SetupRegistration kSetup{"session", [](lib::AppContext& app) {
                                        app.managed().manage(std::make_shared<Running>());
                                    }};

}  // namespace

// The answer may be outdated once the lock is released; code that acts on it must test `active`
// again under its own lock.
bool is_running(Running& running) {
    std::lock_guard<std::mutex> lock(running.mutex);
    return running.active;
}

// At the application's end this must come before stop_session: a start that commits afterwards
// then sees `closing` under the same mutex.
void refuse_new_sessions(Running& running) {
    std::lock_guard<std::mutex> lock(running.mutex);
    running.closing = true;
}

void release_application(Running& running) {
    // The handlers hold the application too; installing empty ones waits for a call in progress.
    install_status_handler({});
    install_log_handler({});
    // The session thread emits its exit under this mutex, so after this assignment it no longer
    // touches the application.
    std::lock_guard<std::mutex> lock(running.mutex);
    running.reports_to = nullptr;
}

bool stop_session(Running& running, const std::stop_token& stop) {
    {
        std::lock_guard<std::mutex> lock(running.mutex);
        if (running.active) core_stop();
        // The flag is cleared even when no session is active; an unchanged value wakes nobody.
        set_session_flag(false);
    }
    return wait_until_idle(running, session_timings().stop_ms, stop);
}

}  // namespace session
