// The session bridge's waits; tests shorten them.
#pragma once

namespace session {

struct SessionTimings {
    int previous_session_ms = 15000;  // a start waits this long for the session it ended
    int stop_ms = 30000;              // a stop waits this long for the session's exit
    int wait_step_ms = 50;
};

SessionTimings& session_timings();

}  // namespace session
