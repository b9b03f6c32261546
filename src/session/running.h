// The shell's session state: at most one run of the core at a time, on a thread of its own.
#pragma once

#include <memory>
#include <mutex>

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

}  // namespace session
