#include "session/run.h"

#include "base/end.h"
#include "base/log.h"
#include "base/ports.h"
#include "session/core_main.h"
#include "session/presence.h"

namespace Core {

int Run::Execute(int argc, char** argv) {
    int result;
    if (HasEnded()) {
        result = ExitCode();
    } else {
        try {
            result = Main(argc, argv);
        } catch (const SessionFinishedException& e) {
            result = e.code();
        } catch (...) {
            result = 1;
        }
    }
    if (!HasEnded()) End(result, "session ended");
    return result;
}

Run::~Run() {
    // Another thread may have ended the run; its closers must finish before the joins below.
    WaitEndClosed();
    RunEndWaits();
    // Nothing of the run outlives it: the presence thread and the log file go with it.
    Presence::Shutdown();
    Log::Close();
    // The lock is released by the thread that took it, as a Windows mutex requires.
    Ports::InstanceLock::Release();
}

}  // namespace Core
