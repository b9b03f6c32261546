/*
 * Runs a function on a new thread with a chosen stack size, either detached or joined, and pins
 * the calling thread to one CPU. Both kinds of thread run through thread_body, which stops
 * exceptions; they differ in who owns the function.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <memory>

namespace platform {
namespace {

void* thread_body(void* arg) {
    auto* body = static_cast<const std::function<void()>*>(arg);
    try {
        (*body)();
    } catch (...) {
        // The caller's body owns its errors; nothing may leave the thread.
    }
    return nullptr;
}

void* detached_body(void* arg) {
    // Takes ownership first, so the function is freed however the body ends.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    return thread_body(body.get());
}

}  // namespace

// Returns 0 or the pthread error number; on failure the body never runs and is freed here.
int StartDetachedThreadWithStack(std::size_t stack_bytes, std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) return e;
    int e = pthread_attr_setstacksize(&attr, stack_bytes);
    if (e == 0) e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    if (e == 0) e = pthread_create(&thread, &attr, detached_body, owned.get());
    pthread_attr_destroy(&attr);
    if (e == 0) owned.release();  // the thread's now
    return e;
}

bool RunOnThreadWithStack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t thread{};
    // The thread borrows the caller's function without a copy, which holds because the join below
    // outlasts its use.
    ok = ok && pthread_create(&thread, &attr, thread_body, const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(thread, nullptr);
    return true;
}

bool PinCurrentThread(unsigned cpu) {
    // CPU_SET has room only for numbers below CPU_SETSIZE.
    if (cpu >= CPU_SETSIZE) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace platform
