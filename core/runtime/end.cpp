/*
 * Keeps the process-wide end of a run and the two text sinks. End records the first exit code,
 * then runs the installed closers on its caller's thread, while WaitEndClosed lets another thread
 * wait until they are through. Finish goes through End and then unwinds its caller by exception.
 * ResetEndState must come before the next run, or that run would count as ended from the start.
 */
#include "runtime/end.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Core {
namespace {

std::atomic<bool> g_embedded{false};
std::atomic<bool> g_ended{false};
std::atomic<int> g_exit_code{0};
std::atomic<int> g_finish_once{0};

std::mutex g_end_mutex;
std::condition_variable g_end_cv;
bool g_closers_done = true;  // guarded by g_end_mutex

std::mutex g_closers_mutex;
Closers g_closers;

std::atomic<Sink> g_state_sink{nullptr};
std::atomic<Sink> g_log_sink{nullptr};

void RunGuarded(const std::function<void()>& closer) {
    if (!closer) return;
    try {
        closer();
    } catch (...) {
        // A failing closer never stops the next one.
    }
}

}  // namespace

void SetClosers(Closers closers) {
    std::lock_guard<std::mutex> lock(g_closers_mutex);
    g_closers = std::move(closers);
}

void End(int code, const std::string& /*message*/) {
    {
        std::lock_guard<std::mutex> lock(g_end_mutex);
        if (g_ended.load()) return;
        // The code is stored before the ended flag, so a thread that sees HasEnded without the
        // lock also reads the right exit code.
        g_exit_code.store(code);
        g_closers_done = false;
        g_ended.store(true);
    }
    Closers closers;
    {
        std::lock_guard<std::mutex> lock(g_closers_mutex);
        // Copied so that the closers run without the lock and may themselves call SetClosers.
        closers = g_closers;
    }
    RunGuarded(closers.terminate_session);
    RunGuarded(closers.close_command_channel);
    RunGuarded(closers.close_relay);
    RunGuarded(closers.release_ports);
    {
        std::lock_guard<std::mutex> lock(g_end_mutex);
        g_closers_done = true;
    }
    g_end_cv.notify_all();
}

void Finish(int code, const std::string& message) {
    if (g_finish_once.exchange(1) == 0) End(code, message);
    throw SessionFinishedException(code, message);
}

void FatalError() { Finish(1, "Fatal error"); }

bool HasEnded() { return g_ended.load(); }
int ExitCode() { return g_exit_code.load(); }
bool IsEmbedded() { return g_embedded.load(); }
void SetEmbedded(bool embedded) { g_embedded.store(embedded); }

void ResetEndState() {
    std::lock_guard<std::mutex> lock(g_end_mutex);
    g_ended.store(false);
    g_exit_code.store(0);
    g_closers_done = true;
    g_finish_once.store(0);
}

// Returns at once if no End is under way. A closer must not call it, since it would wait for
// itself.
void WaitEndClosed() {
    std::unique_lock<std::mutex> lock(g_end_mutex);
    g_end_cv.wait(lock, [] { return g_closers_done; });
}

void SetSinks(Sink state_sink, Sink log_sink) {
    g_state_sink.exchange(state_sink);
    g_log_sink.exchange(log_sink);
}

void EmitState(const char* text) {
    Sink sink = g_state_sink.load();
    if (sink && text) sink(text);
}

void EmitLog(const char* text) {
    Sink sink = g_log_sink.load();
    if (sink && text) sink(text);
}

}  // namespace Core
