// Ending the application on the player's request (the command quit, the tray's Quit, closing the
// main window): a game session that still runs is stopped first, so that the run's closing steps
// (the server told, the game's channels closed, the ports let go) are not cut off by the exit.
#pragma once

#include "lib/app_context.h"

namespace entry {

// Stops a running session (bounded by the session stop wait) when the application manages one,
// and ends the game window watch.
void stop_session_before_exit(lib::AppContext& app);
// stop_session_before_exit, then asks the application to end with `code`.
void exit_app(lib::AppContext& app, int code);

}  // namespace entry
