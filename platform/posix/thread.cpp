#include "platform/thread.h"

#include <pthread.h>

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

}  // namespace

bool RunOnThreadWithStack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t thread{};
    ok = ok && pthread_create(&thread, &attr, thread_body, const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace platform
