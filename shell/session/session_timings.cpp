/*
 * Hands out one process-wide, changeable set of waits, without locking.
 */
#include "session/session_timings.h"

namespace session {

SessionTimings& session_timings() {
    static SessionTimings timings;
    return timings;
}

}  // namespace session
