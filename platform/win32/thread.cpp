#include "platform/thread.h"

#include <windows.h>

namespace platform {
namespace {

DWORD WINAPI thread_body(LPVOID arg) {
    auto* body = static_cast<const std::function<void()>*>(arg);
    try {
        (*body)();
    } catch (...) {
        // The caller's body owns its errors; nothing may leave the thread.
    }
    return 0;
}

}  // namespace

bool RunOnThreadWithStack(std::size_t stack_bytes, const std::function<void()>& body) {
    // The size is the reservation, not the first commit, as the Windows loader's own is.
    HANDLE thread = CreateThread(nullptr, stack_bytes, thread_body, const_cast<std::function<void()>*>(&body),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

}  // namespace platform
