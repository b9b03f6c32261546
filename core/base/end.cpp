#include "base/end.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/ports.h"
#include "base/timings.h"

namespace Core {
namespace {

std::atomic<bool> g_embedded{false};
std::atomic<bool> g_ended{false};
std::atomic<int> g_exit_code{0};
std::atomic<int> g_finish_once{0};

std::mutex g_end_mutex;
std::condition_variable g_end_cv;
bool g_closers_done = true;  // guarded by g_end_mutex

// The hook slots are installed once and read at every end; their own lock keeps an install
// that races an end from tearing the std::function.
std::mutex g_hooks_mutex;
std::array<std::function<void()>, 3> g_closers;
std::array<std::function<void()>, 3> g_run_end_waits;

std::atomic<Sink> g_state_sink{nullptr};
std::atomic<Sink> g_log_sink{nullptr};

// How many sinks this thread is inside: the log sink runs with the log lock held and the state
// sink with the order lock of the state messages, and the closers of an end log and set the
// state, so an end that comes from inside a sink must not run them on that thread.
thread_local int t_sink_depth = 0;

struct InsideSink {
    InsideSink() { ++t_sink_depth; }
    ~InsideSink() { --t_sink_depth; }
    InsideSink(const InsideSink&) = delete;
    InsideSink& operator=(const InsideSink&) = delete;
};

// The thread that runs the closers of an end called from inside a sink; joined by the next
// wait for the closers, the next end of that kind, or the process's exit.
struct CloserThread {
    std::mutex mutex;
    std::thread thread;
    ~CloserThread() { Join(); }
    void Join() {
        std::thread done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = std::move(thread);
        }
        if (done.joinable() && done.get_id() != std::this_thread::get_id()) done.join();
        else if (done.joinable()) done.detach();
    }
};
CloserThread g_closer_thread;

// A failing hook never stops the next one; its failure is only worth a line.
void RunGuarded(const std::function<void()>& hook, const char* what) {
    if (!hook) return;
    try {
        hook();
    } catch (const std::exception& e) {
        Log::Debug(std::string(what) + " failed: " + e.what());
    } catch (...) {
        Log::Debug(std::string(what) + " failed");
    }
}

template <std::size_t N>
std::array<std::function<void()>, N> Snapshot(const std::array<std::function<void()>, N>& slots) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    return slots;
}

}  // namespace

void SetCloser(Closer which, std::function<void()> closer) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_closers[static_cast<std::size_t>(which)] = std::move(closer);
}

void SetRunEndWait(RunEndWait which, std::function<void()> wait) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_run_end_waits[static_cast<std::size_t>(which)] = std::move(wait);
}

void RunEndWaits() {
    for (const auto& wait : Snapshot(g_run_end_waits)) RunGuarded(wait, "a wait at the run's end");
}

namespace {

// Notified under the lock: once the waiter in core_run sees the flag it may return, and the
// program's exit may destroy the variable, so the notify must be over before the waiter can
// look at the flag.
void MarkClosersDone() {
    std::lock_guard<std::mutex> lock(g_end_mutex);
    g_closers_done = true;
    g_end_cv.notify_all();
}

void RunClosers() {
    for (const auto& closer : Snapshot(g_closers)) RunGuarded(closer, "a closer of the run's end");
    RunGuarded(Ports::ReleaseReserved, "releasing the loopback ports");
    MarkClosersDone();
}

// The closers of an end from inside a sink, on a thread of their own: on the sink's thread they
// would wait for the lock that thread holds around the sink.
void RunClosersElsewhere() {
    try {
        std::thread thread([] {
            try {
                RunClosers();
            } catch (...) {
                // RunClosers guards every closer; nothing is left that could throw.
            }
        });
        std::lock_guard<std::mutex> lock(g_closer_thread.mutex);
        // One end per run, and every run's wait joins its closer thread: an earlier one is done.
        if (g_closer_thread.thread.joinable()) g_closer_thread.thread.detach();
        g_closer_thread.thread = std::move(thread);
    } catch (const std::system_error&) {
        // No thread to be had: the closers are skipped, and every wait of the run still ends
        // with it, since each one looks at the run's end between its slices.
        MarkClosersDone();
    }
}

}  // namespace

void End(int code, const std::string& /*message*/) {
    {
        std::lock_guard<std::mutex> lock(g_end_mutex);
        if (g_ended.load()) return;
        g_exit_code.store(code);
        g_closers_done = false;
        g_ended.store(true);
    }
    if (t_sink_depth > 0)
        RunClosersElsewhere();
    else
        RunClosers();
}

void Finish(int code, const std::string& message) {
    if (g_finish_once.exchange(1) == 0) End(code, message);
    throw SessionFinishedException(code, message);
}

void FatalError() { Finish(1, "Fatal error"); }

bool HasEnded() { return g_ended.load(); }
const std::atomic<bool>& EndedFlag() { return g_ended; }
int ExitCode() { return g_exit_code.load(); }
bool IsEmbedded() { return g_embedded.load(); }
void SetEmbedded(bool embedded) { g_embedded.store(embedded); }

void ResetEndState() {
    g_closer_thread.Join();
    std::lock_guard<std::mutex> lock(g_end_mutex);
    g_ended.store(false);
    g_exit_code.store(0);
    g_closers_done = true;
    g_finish_once.store(0);
}

void WaitEndClosed() {
    {
        std::unique_lock<std::mutex> lock(g_end_mutex);
        g_end_cv.wait(lock, [] { return g_closers_done; });
    }
    g_closer_thread.Join();
}

bool SleepUnlessEnded(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        if (HasEnded()) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        const int slice = std::max(1, std::min<int>(static_cast<int>(left), GetTimings().poll_slice_ms));
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
}

void SetSinks(Sink state_sink, Sink log_sink) {
    g_state_sink.exchange(state_sink);
    g_log_sink.exchange(log_sink);
}

void EmitState(const char* text) {
    Sink sink = g_state_sink.load();
    if (!sink || !text) return;
    const InsideSink inside;
    sink(text);
}

void EmitLog(const char* text) {
    Sink sink = g_log_sink.load();
    if (!sink || !text) return;
    const InsideSink inside;
    sink(text);
}

void RefuseInsideSink(const char* call) {
    if (t_sink_depth == 0) return;
    // Waiting here would hang the run for good: the sink's caller holds a lock that the run needs.
    std::fprintf(stderr, "korvat core: %s called from inside a sink; a sink may only call core_stop\n", call);
    std::fflush(stderr);
    std::abort();
}

}  // namespace Core
