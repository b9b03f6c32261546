/*
 * Calls the body directly, ignoring the filter, then returns true with code 0.
 */
#include "platform/crash_guard.h"

namespace platform {

bool RunCrashGuarded(void (*body)(void*), void* context, CrashFilter /*filter*/, std::uint32_t& code) {
    code = 0;
    body(context);
    return true;
}

}  // namespace platform
