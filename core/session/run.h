// One run of the core, from the start of core_run to its return. core_run builds it, runs it
// and destroys it: what the run started is ended with the object, on every way out of the run,
// so the next run of the process starts clean.
#pragma once

#include <memory>

namespace Core {

class Run {
public:
    Run();
    // The end of the run: another thread's end waited for, the run's threads joined, the
    // presence thread and the log file gone, the instance lock released.
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The start-up sequence, then the command channel until the run ends; the exit code. The
    // run's end is recorded before it returns.
    int Execute(int argc, char** argv);

private:
    // The state of the run's parts (run.cpp), destroyed last, once nothing of the run uses it.
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace Core
