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

}  // namespace platform
