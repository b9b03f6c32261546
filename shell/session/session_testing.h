// Test seams of the session bridge.
#pragma once

namespace session::testing {

// The next start of a session thread fails as if the system had refused the thread.
void refuse_next_thread_start();

}  // namespace session::testing
