// The guard without the compiler's own structured-exception blocks (which mingw-w64's g++ does
// not have): a vectored handler sees the fault first, and when the filter of the faulting
// thread's guard takes it, it resumes the thread in a landing function that jumps back to the
// guard's start, the way a handler's unwind would leave the abandoned frames. A vectored handler
// comes before the frames' own handlers: a fault that code called inside the guard would catch
// itself is taken by the guard first. The guarded code is ours and catches none.
#include "platform/crash_guard.h"

#include <windows.h>

#include <mutex>

namespace platform {
namespace {

struct Guard {
    void* jump[5];  // __builtin_setjmp's buffer
    CrashFilter filter;
    std::uint32_t code;
};

thread_local Guard* t_guard = nullptr;

// Faults of the processor, the only exceptions a guard may take: every other code (a C++
// throw, a debugger's notice, a system component's own exceptions) belongs to others.
bool IsFault(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_PRIV_INSTRUCTION:
            return true;
        default:
            // A stack overflow is left out too: the thread has no stack left to land on.
            return false;
    }
}

[[noreturn]] void Land() {
    __builtin_longjmp(t_guard->jump, 1);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    Guard* guard = t_guard;
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (!guard || !IsFault(code) || !guard->filter(static_cast<std::uint32_t>(code))) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    guard->code = static_cast<std::uint32_t>(code);
    // Resumed as if Land had just been called from below the faulting frame: the stack aligned
    // as a call leaves it.
    CONTEXT* context = info->ContextRecord;
    context->Rsp = ((context->Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
    context->Rip = reinterpret_cast<DWORD64>(&Land);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void InstallHandler() {
    static std::once_flag once;
    std::call_once(once, [] { ::AddVectoredExceptionHandler(1, OnException); });
}

// Apart from RunCrashGuarded, so that what the jump back restores is only this frame's.
__attribute__((noinline)) bool RunIn(Guard& guard, void (*body)(void*), void* context) {
    if (__builtin_setjmp(guard.jump) != 0) return false;
    body(context);
    return true;
}

}  // namespace

bool RunCrashGuarded(void (*body)(void*), void* context, CrashFilter filter, std::uint32_t& code) {
    InstallHandler();
    Guard guard{};
    guard.filter = filter;
    Guard* const outer = t_guard;
    t_guard = &guard;
    bool returned;
    try {
        returned = RunIn(guard, body, context);
    } catch (...) {
        t_guard = outer;
        throw;
    }
    t_guard = outer;
    code = returned ? 0 : guard.code;
    return returned;
}

}  // namespace platform
