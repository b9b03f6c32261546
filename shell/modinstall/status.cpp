// mod_status: whether the client mod is installed, missing or replaced by a developer copy,
// from the disk alone: no lock, no event, no request, nothing written.
#include "lib/commands.h"
#include "modinstall/installed.h"
#include "modinstall/mod_result.h"
#include "modinstall/user_folder.h"

namespace modinstall {
namespace {

lib::CommandAnswer mod_status_command(lib::Invocation& call) {
    auto user_dir = game_user_dir(call.optional_text("gameDir"));
    if (!user_dir) return lib::fail(nlohmann::ordered_json(user_dir.error()));
    const auto archive = archive_path(user_dir.value());
    if (is_existing_folder(dev_copy_path(user_dir.value()))) return dev_result(archive).to_json();
    if (is_existing_file(archive)) {
        auto digest = installed_sha256(archive);
        std::optional<std::string> sha256;
        if (digest) sha256 = digest.value();
        auto version = read_installed_version(archive);
        std::string detail = version ? "v" + *version + " is installed" : "Installed; version unknown until the next check";
        return mod_result("installed", version, sha256, archive, detail).to_json();
    }
    return mod_result("missing", std::nullopt, std::nullopt, archive,
                      "Not installed yet; it is downloaded before the first join")
        .to_json();
}

const lib::CommandRegistration kModStatus{"mod_status", lib::CommandKind::Async, &mod_status_command};

}  // namespace
}  // namespace modinstall
