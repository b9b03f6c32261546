/*
 * Runs one core session on a detached thread and reports its end. start_session_thread hands the
 * arguments to session_thread, which stays in core_run for the whole session, then clears the
 * session flag, emits "session-exit" and marks the shared Running inactive. Nothing joins the
 * thread, so it holds its own shares of the log tail and of Running.
 */
#include "session/session_thread.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "korvat/core_api.h"
#include "lib/interface_log.h"
#include "session/session_flag.h"
#include "session/session_testing.h"

namespace session {
namespace {

std::atomic<bool> g_refuse_next_start{false};

int run_core(const std::vector<std::string>& args) {
    std::vector<std::string> texts;
    texts.reserve(args.size());
    // A NUL inside an element would cut it short in the core; it is passed as an empty text.
    for (const auto& arg : args) texts.push_back(arg.find('\0') == std::string::npos ? arg : std::string());
    // These pointers reach into `texts`, which must stay unchanged until core_run returns; the
    // closing null is not counted in argc.
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    return core_run(static_cast<int>(texts.size()), argv.data());
}

}  // namespace

void testing::refuse_next_thread_start() { g_refuse_next_start.store(true); }

void session_thread(std::vector<std::string> args, const std::string& session_id, std::shared_ptr<LogTail> tail,
                    std::shared_ptr<Running> running) {
    // Stays the reported exit code when run_core throws.
    int code = 1;
    try {
        code = run_core(args);
    } catch (...) {
        lib::append_interface_log("[session] the session thread failed around core_run");
    }
    set_session_flag(false);
    std::lock_guard<std::mutex> lock(running->mutex);
    // Under the lock that the application's end takes to let go of the application.
    try {
        if (running->reports_to) {
            nlohmann::ordered_json payload;
            payload["sessionId"] = session_id;
            payload["code"] = code;
            payload["log"] = tail->lines();
            (void)running->reports_to->emit("session-exit", payload);
        }
    } catch (...) {
        lib::append_interface_log("[session] the session's exit could not be emitted");
    }
    // Still under the lock and even after a failed emit: whoever reads false under the mutex comes
    // after the attempt.
    running->active = false;
}

lib::Result<lib::Done> start_session_thread(std::vector<std::string> args, const std::string& session_id,
                                            std::shared_ptr<LogTail> tail, std::shared_ptr<Running> running) {
    try {
        // The exchange resets the request, so it refuses a single start.
        if (g_refuse_next_start.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(session_thread, std::move(args), session_id, std::move(tail), std::move(running)).detach();
    } catch (const std::system_error& e) {
        // session_thread never ran, so the session flag and `active` are untouched here.
        return lib::fail(std::string("cannot start the session thread: ") + e.what());
    }
    return lib::Done{};
}

}  // namespace session
