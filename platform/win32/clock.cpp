/*
 * Reads the local wall clock and sleeps; zero or negative durations return at once.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

LocalTime LocalTimeNow() {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

void SleepMs(int ms) {
    if (ms > 0) ::Sleep(static_cast<DWORD>(ms));
}

}  // namespace platform
