/*
 * Builds the Program record that DesktopApp runs, from configuration constants and small
 * forwarding lambdas. The lambdas capture nothing, so they stay valid after this function returns
 * and get the application or dispatcher as an argument on each call.
 */
#include "app_program.h"

#include "config/app_config.h"
#include "dispatch/invoke_handler.h"
#include "entry/entry.h"
#include "entry/exit_app.h"
#include "setup/app_setup.h"

namespace desktop {

static_assert(kOwnOrigin == config::kOwnOrigin, "the layer serves the origin that the configuration grants");

Program app_program(std::shared_ptr<const AssetSource> assets) {
    Program p;
    p.identifier = config::kIdentifier;
    p.version = config::kVersion;
    p.content_security_policy = config::kContentSecurityPolicy;
    // Program holds a single scheme, so the first entry of the list is the one used; the list must
    // not be empty.
    p.deep_link_scheme = *std::begin(config::kDeepLinkSchemes);
    p.assets = std::move(assets);
    p.is_permitted = [](std::string_view label, bool own_origin, std::string_view command) {
        return config::is_permitted(label, own_origin, command);
    };
    p.before_start = [] { entry::remove_legacy_directory_url(); };
    p.on_second_instance = [](lib::AppContext& app, const std::vector<std::string>& args, const std::string& cwd) {
        entry::on_second_instance(app, args, cwd);
    };
    p.setup = [](lib::AppContext& app) { return setup::app_setup(app); };
    // DesktopApp calls this on its ending thread and again after the loop has ended, so
    // end_application must bear a repeated call.
    p.on_ending = [](lib::AppContext& app) { entry::end_application(app); };
    p.invoke_handler = [](lib::Dispatcher& dispatcher, const std::string& name, nlohmann::json args,
                          std::function<void(lib::CommandAnswer)> respond, const std::string& caller) {
        return dispatch::invoke_handler(dispatcher, name, std::move(args), std::move(respond), caller);
    };
    return p;
}

}  // namespace desktop
