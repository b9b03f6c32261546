/*
 * Exposes the core as C functions. core_prepare clears the previous run's end state, so it belongs
 * before core_run; core_stop ends the run with code 130.
 */
#include "korvat/core_api.h"

#include "base/end.h"
#include "session/run.h"

extern "C" void core_prepare(void) {
    Core::RefuseInsideSink("core_prepare");
    Core::SetEmbedded(true);
    Core::ResetEndState();
}

extern "C" void core_set_sinks(core_sink state_sink, core_sink log_sink) { Core::SetSinks(state_sink, log_sink); }

extern "C" int core_run(int argc, char** argv) {
    Core::RefuseInsideSink("core_run");
    Core::Run run;
    return run.Execute(argc, argv);
}

extern "C" void core_stop(void) { Core::End(130, "session stopped by user"); }
