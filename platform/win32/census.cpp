#include "platform/census.h"

// windows.h (through wide.h) comes before the Toolhelp header, which needs its types.
#include "wide.h"

#include <psapi.h>
#include <tlhelp32.h>

namespace platform {

int OpenFileCount() {
    // Every kernel handle the process holds: files, sockets, events, threads.
    // A process always holds some, so a count of none is one that could not be read (Wine's).
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0 ? static_cast<int>(count) : -1;
}

int ThreadCount() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

std::int64_t PeakResidentKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<std::int64_t>(counters.PeakWorkingSetSize / 1024);
}

// Windows gives no name for most handles that a process holds.
std::vector<std::string> OpenFileNames() { return {}; }

}  // namespace platform
