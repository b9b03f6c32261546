// The shell's session state: at most one run of the core at a time, on a thread of its own.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>

#include "lib/app_context.h"
#include "session/log_tail.h"

namespace session {

struct Running {
    std::mutex mutex;
    // The tail of the current or last session.
    std::shared_ptr<LogTail> log_tail = std::make_shared<LogTail>();
    // A session thread exists that has not yet emitted "session-exit".
    bool active = false;
    // The application is ending: no session starts any more, also none that passed its checks
    // before the end began (a start commits under `mutex` and looks here first).
    bool closing = false;
    // The application that the session thread reports its exit to. The thread is detached (a
    // run that ignores its stop cannot be waited for), so it holds no reference of its own:
    // the application's end takes this away, and a thread that outlives its stop reports to
    // nobody instead of to an application that is gone.
    lib::AppContext* reports_to = nullptr;
};

// The text that a start refused for the application's end answers.
inline constexpr const char* kEndingText = "the launcher is closing; no game session starts now";

bool is_running(Running& running);
// From now on no session starts; the running one goes on until it is stopped.
void refuse_new_sessions(Running& running);
// Ends the active session (core_stop), clears the session flag in every case and waits in steps
// up to the stop wait until the session thread has reported its end; false when it has not by
// then, or `stop` was asked for first.
bool stop_session(Running& running, const std::stop_token& stop = {});
// For the application's end, after its stop: the session thread and the core's callbacks report
// to nobody from now on (a call in progress finishes first).
void release_application(Running& running);

}  // namespace session
