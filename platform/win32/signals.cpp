#include "platform/signals.h"

#include <windows.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<void (*)()> g_on_stop{nullptr};

// Windows runs console control handlers on a thread of their own, never inside an interrupted
// thread, so the callback may take locks. Ctrl+C, Ctrl+Break and closing the console stop the
// run; the close waits here a moment, as Windows ends the process once the handler returns.
BOOL WINAPI OnConsoleControl(DWORD type) {
    void (*on_stop)() = g_on_stop.load();
    if (!on_stop) return FALSE;
    switch (type) {
        case CTRL_C_EVENT: case CTRL_BREAK_EVENT: case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT: case CTRL_SHUTDOWN_EVENT:
            try {
                on_stop();
            } catch (...) {
            }
            if (type == CTRL_CLOSE_EVENT) ::Sleep(2000);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void HandleStopSignals(void (*on_stop)()) {
    g_on_stop.store(on_stop);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int SignalNumber(ProcessSignal signal) {
    switch (signal) {
        case ProcessSignal::Interrupt: return 2;
        case ProcessSignal::Terminate: return 15;
        case ProcessSignal::Kill: break;
    }
    return 9;
}

bool SendSignal(std::uint32_t pid, ProcessSignal signal) {
    if (pid == 0) return false;
    if (signal != ProcessSignal::Kill) {
        // Ctrl+Break reaches a process started in a group of its own (as StartProcess starts
        // them), where Ctrl+C is turned off; the stop handler takes both.
        return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0;
    }
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (!process) return false;
    // The exit code a death by the signal reads as on POSIX, so that it counts as a crash.
    const BOOL ended = ::TerminateProcess(process, 0xC0000000u | static_cast<UINT>(SignalNumber(signal)));
    ::CloseHandle(process);
    return ended != 0;
}

}  // namespace platform
