// The shell's session state: at most one run of the core at a time, on a thread of its own.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>

#include "session/log_tail.h"

namespace session {

struct Running {
    std::mutex mutex;
    // The tail of the current or last session.
    std::shared_ptr<LogTail> log_tail = std::make_shared<LogTail>();
    // A session thread exists that has not yet emitted "session-exit".
    bool active = false;
};

bool is_running(Running& running);
// Ends the active session (core_stop), clears the session flag in every case and waits in steps
// up to the stop wait until the session thread has reported its end; false when it has not by
// then, or `stop` was asked for first.
bool stop_session(Running& running, const std::stop_token& stop = {});

}  // namespace session
