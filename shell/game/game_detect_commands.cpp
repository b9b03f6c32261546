// detect_game and verify_game: they keep no state and never answer an error of their own.
#include "game/game_detect.h"
#include "lib/commands.h"
#include "lib/path_argument.h"
#include "lib/text.h"

namespace game {
namespace {

lib::CommandAnswer detect_game_command(lib::Invocation&) { return reply_json(find_game_install()); }

lib::CommandAnswer verify_game_command(lib::Invocation& call) {
    const std::string path = lib::trim_unicode_white(call.text("path"));
    if (auto checked = lib::check_path_argument(path); !checked) return lib::fail(nlohmann::json(checked.error()));
    if (path.empty()) return reply_json(find_game_install());
    return reply_json(validate_game_folder(path));
}

const lib::CommandRegistration kDetect{"detect_game", lib::CommandKind::Sync, &detect_game_command};
const lib::CommandRegistration kVerify{"verify_game", lib::CommandKind::Sync, &verify_game_command};

}  // namespace
}  // namespace game
