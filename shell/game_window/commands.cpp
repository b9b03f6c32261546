// The front end's commands of the game window watch; all answer at once.
#include "game_window/watch.h"
#include "lib/commands.h"

namespace game_window {
namespace {

// Answers JSON null without waiting for a window; the outcome comes later as the "game-window"
// event, unless a newer watch or a stop ends this one first.
lib::CommandAnswer watch_command(lib::Invocation& call) {
    watch_game_window(call.app());
    return nlohmann::ordered_json();
}

lib::CommandAnswer stop_command(lib::Invocation&) {
    stop_game_window_watch();
    return nlohmann::ordered_json();
}

// The answer is the same null whether or not a window was remembered.
lib::CommandAnswer focus_command(lib::Invocation&) {
    focus_game_window();
    return nlohmann::ordered_json();
}

// Looks at the process list afresh, so it needs no watch.
lib::CommandAnswer running_command(lib::Invocation&) { return nlohmann::ordered_json(is_game_running()); }

const lib::CommandRegistration kWatch{"watch_game_window", lib::CommandKind::Sync, &watch_command};
const lib::CommandRegistration kStop{"stop_game_window_watch", lib::CommandKind::Sync, &stop_command};
const lib::CommandRegistration kFocus{"focus_game_window", lib::CommandKind::Sync, &focus_command};
const lib::CommandRegistration kRunning{"is_game_running", lib::CommandKind::Sync, &running_command};

}  // namespace
}  // namespace game_window
