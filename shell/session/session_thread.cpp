#include "session/session_thread.h"

#include <atomic>
#include <cerrno>

#include "korvat/core_api.h"
#include "lib/interface_log.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "session/session_flag.h"
#include "session/session_testing.h"

namespace session {
namespace {

std::atomic<bool> g_refuse_next_start{false};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' frames are several times the size of the plain build's.
constexpr std::size_t kSessionStackBytes = 8 * 1024 * 1024;
#else
constexpr std::size_t kSessionStackBytes = 2 * 1024 * 1024;
#endif

int run_core(const std::vector<std::string>& args) {
    std::vector<std::string> texts;
    texts.reserve(args.size());
    // A NUL inside an element would cut it short in the core; it is passed as an empty text.
    for (const auto& arg : args) texts.push_back(arg.find('\0') == std::string::npos ? arg : std::string());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    return core_run(static_cast<int>(texts.size()), argv.data());
}

}  // namespace

void testing::refuse_next_thread_start() { g_refuse_next_start.store(true); }

void session_thread(std::vector<std::string> args, const std::string& session_id, std::shared_ptr<LogTail> tail,
                    std::shared_ptr<Running> running) {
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
    running->active = false;
}

lib::Result<lib::Done> start_session_thread(std::vector<std::string> args, const std::string& session_id,
                                            std::shared_ptr<LogTail> tail, std::shared_ptr<Running> running) {
    int error = g_refuse_next_start.exchange(false) ? EAGAIN : 0;
    if (error == 0) {
        // The core's run gets the stack it is built for on every system (a thread that
        // std::thread starts has 8 MiB on Linux but 1 MiB on Windows).
        error = platform::StartDetachedThreadWithStack(
            kSessionStackBytes,
            [args = std::move(args), session_id, tail = std::move(tail), running = std::move(running)]() mutable {
                session_thread(std::move(args), session_id, std::move(tail), std::move(running));
            });
    }
    if (error != 0) return lib::fail("cannot start the session thread: " + platform::SystemErrorText(error));
    return lib::Done{};
}

}  // namespace session
