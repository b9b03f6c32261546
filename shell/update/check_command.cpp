// update_check: the release that applies to this copy on a channel, as the update status.
#include "lib/commands.h"
#include "update/release.h"

namespace update {
namespace {

lib::CommandAnswer update_check_command(lib::Invocation& call) {
    const std::string channel_text = call.text("channel");
    auto channel = parse_channel(channel_text);
    if (!channel) return lib::fail(nlohmann::json(channel.error()));
    auto updater = Updater::create(call.app());
    if (!updater) return lib::fail(nlohmann::json(updater.error()));
    ReleaseLookup lookup = fetch_release(updater.value(), channel.value(), call.stop());
    UpdateState state = load_state(updater->updates_dir);
    return nlohmann::ordered_json(status_json(release_status(updater.value(), lookup, state)));
}

const lib::CommandRegistration kCheck{"update_check", lib::CommandKind::Async, &update_check_command};

}  // namespace
}  // namespace update
