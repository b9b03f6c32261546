/*
 * Ends the application in a fixed order: game session, window watch, update threads, and finally
 * the session's hold on the application. A step that runs out of time is logged and the next still
 * follows.
 */
#include "entry/exit_app.h"

#include "game_window/watch.h"
#include "lib/interface_log.h"
#include "session/running.h"
#include "update/install.h"

namespace entry {

void end_application(lib::AppContext& app) {
    auto running = app.managed().get<session::Running>();
    if (running) {
        // Refusing comes first; otherwise a session could start just after the stop.
        session::refuse_new_sessions(*running);
        if (!session::stop_session(*running))
            lib::append_interface_log("[session] the session had not ended when the application was asked to end");
    }
    // A game window watcher reports to the application, so it must not outlive it.
    if (!game_window::end_watches(1000))
        lib::append_interface_log("[game-window] a watch had not ended when the application was asked to end");
    update::end_update_threads(app);
    if (running) session::release_application(*running);
}

void exit_app(lib::AppContext& app, int code) {
    end_application(app);
    app.exit(code);
}

}  // namespace entry
