// The application's end. Every way the program ends (the command quit, the tray's Quit, closing
// the main window, a stop signal, the host going away, the event loop ending for any other
// reason) goes through one ending step, so that a game session's closing steps (the server
// told, the game's channels closed, the ports let go) are never cut off by the exit, and no
// thread is left holding an application that is gone.
#pragma once

#include "lib/app_context.h"

namespace entry {

// The ending step: from its first moment no game session starts (a later session_start, and
// one that passed its checks before, answer an error); then the running session is stopped
// (bounded by the session stop wait), the game window watch ends, and the update threads are
// cancelled and waited for; the session thread and the core's callbacks let go of the
// application last. It may run more than once; a later run finds nothing left to do. The
// command threads are the program's own to cancel and wait for, after this.
void end_application(lib::AppContext& app);
// end_application, then asks the application to end with `code`.
void exit_app(lib::AppContext& app, int code);

}  // namespace entry
