// A guard around one call against a fault of the processor on the calling thread (an access
// violation, an illegal instruction, a division by zero): Windows's structured exceptions.
//
// When such a fault happens inside the call, the filter gets its exception code and says
// whether the guard takes it. Taken: the call is abandoned where it faulted (as with any
// structured exception, no destructor of the abandoned frames runs) and RunCrashGuarded returns
// false with the code. Not taken: the fault goes on as if there were no guard. Exceptions that
// are not faults (the program's own C++ exceptions, debugger notices) never reach the filter.
//
// POSIX has no structured exceptions: there the call runs unguarded, and a fault ends the
// process as its signal does.
#pragma once

#include <cstdint>

namespace platform {

// The code of a C++ exception thrown by a program built with Microsoft's compiler.
inline constexpr std::uint32_t kMicrosoftCppExceptionCode = 0xE06D7363u;

using CrashFilter = bool (*)(std::uint32_t code);
// True when `body` returned; false when the filter took a fault inside it (`code` says which).
bool RunCrashGuarded(void (*body)(void*), void* context, CrashFilter filter, std::uint32_t& code);

}  // namespace platform
