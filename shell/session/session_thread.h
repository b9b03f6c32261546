// The thread on which one run of the core executes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/app_context.h"
#include "lib/result.h"
#include "session/log_tail.h"
#include "session/running.h"

namespace session {

// The thread's body: core_run with the arguments, then the flag cleared, "session-exit" with the
// code and the tail's lines to the application that `running` reports to (none once the
// application's end has let go of it), and `active` cleared last.
void session_thread(std::vector<std::string> args, const std::string& session_id, std::shared_ptr<LogTail> tail,
                    std::shared_ptr<Running> running);
// Starts the thread, detached; the system's error text when it cannot be started.
lib::Result<lib::Done> start_session_thread(std::vector<std::string> args, const std::string& session_id,
                                            std::shared_ptr<LogTail> tail, std::shared_ptr<Running> running);

}  // namespace session
