#include "platform/thread.h"

#include <windows.h>

#include <memory>

#include "wide.h"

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

DWORD WINAPI detached_body(LPVOID arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    return thread_body(body.get());
}

}  // namespace

int StartDetachedThreadWithStack(std::size_t stack_bytes, std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    HANDLE thread = CreateThread(nullptr, stack_bytes, detached_body, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr);
    if (!thread) return win32::LastErrno();
    owned.release();  // the thread's now
    CloseHandle(thread);
    return 0;
}

bool RunOnThreadWithStack(std::size_t stack_bytes, const std::function<void()>& body) {
    // The size is the reservation, not the first commit, as the Windows loader's own is.
    HANDLE thread = CreateThread(nullptr, stack_bytes, thread_body, const_cast<std::function<void()>*>(&body),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

bool PinCurrentThread(unsigned cpu) {
    if (cpu >= sizeof(DWORD_PTR) * 8) return false;
    return SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) != 0;
}

}  // namespace platform
