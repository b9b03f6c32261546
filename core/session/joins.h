// The joins of one run: the join thread's slot, the locks around it, and what the joins run
// through (the runner and the verification the run gave them). The run object owns one; a join
// outside a run (the join's own tests) uses one kept for the process, with the server link alone
// and the join's check kept for the session.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "session/session.h"
#include "session/session_checks.h"

namespace Session {

struct Joins {
    Joins();
    // Both must outlive every join thread of the run, which the run's end waits for.
    Joins(Runner& run_through, Join::Verifier& checks) : runner(run_through), verifier(checks) {}
    Joins(const Joins&) = delete;
    Joins& operator=(const Joins&) = delete;

    Runner& runner;
    Join::Verifier& verifier;
    std::mutex session_lock;  // the reset of the record and the first terminate
    std::mutex thread_lock;   // the join thread's slot
    std::thread thread;
    // Read without the slot's lock: WaitPrevious holds that lock while it joins the join thread,
    // and the join thread itself may call Terminate (the hold's time-out).
    std::atomic<bool> thread_exists{false};
};

Joins& CurrentJoins();

}  // namespace Session
