#include "korvat/core_api.h"

#include "session/core_main.h"
#include "session/presence.h"
#include "base/log.h"
#include "base/end.h"
#include "base/ports.h"

extern "C" void core_prepare(void) {
    Core::RefuseInsideSink("core_prepare");
    Core::SetEmbedded(true);
    Core::ResetEndState();
}

extern "C" void core_set_sinks(core_sink state_sink, core_sink log_sink) { Core::SetSinks(state_sink, log_sink); }

extern "C" int core_run(int argc, char** argv) {
    Core::RefuseInsideSink("core_run");
    int result;
    if (Core::HasEnded()) {
        result = Core::ExitCode();
    } else {
        try {
            result = Core::Main(argc, argv);
        } catch (const SessionFinishedException& e) {
            result = e.code();
        } catch (...) {
            result = 1;
        }
    }
    if (!Core::HasEnded()) Core::End(result, "session ended");
    // Another thread may have ended the run; its closers must finish before the joins below.
    Core::WaitEndClosed();
    Core::RunEndWaits();
    // Nothing of the run outlives it: the presence thread and the log file go with it.
    Presence::Shutdown();
    Log::Close();
    // The lock is released by the thread that took it, as a Windows mutex requires.
    Ports::InstanceLock::Release();
    return result;
}

extern "C" void core_stop(void) { Core::End(130, "session stopped by user"); }
