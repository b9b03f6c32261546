#include "entry/exit_app.h"

#include "game_window/watch.h"
#include "lib/interface_log.h"
#include "session/running.h"

namespace entry {

void stop_session_before_exit(lib::AppContext& app) {
    // A game window watcher reports to the application, so it must not outlive it.
    if (!game_window::end_watches(1000))
        lib::append_interface_log("[game-window] a watch had not ended when the application was asked to end");
    auto running = app.managed().get<session::Running>();
    if (!running) return;
    if (!session::stop_session(*running))
        lib::append_interface_log("[session] the session had not ended when the application was asked to end");
}

void exit_app(lib::AppContext& app, int code) {
    stop_session_before_exit(app);
    app.exit(code);
}

}  // namespace entry
