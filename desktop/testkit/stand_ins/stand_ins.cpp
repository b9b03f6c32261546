// Stand-ins of the shell application's entry, set-up, dispatcher and configuration, so that the
// desktop layer's test build runs before the shell's own are there.
#include "config/app_config.h"
#include "dispatch/invoke_handler.h"
#include "entry/entry.h"
#include "lib/setup.h"
#include "setup/app_setup.h"

namespace config {

// Any label other than "main" gives null. The settings are built on the first call and live until
// the program ends, so a caller may keep the pointer.
const lib::WindowSettings* find_window(std::string_view label) {
    static const lib::WindowSettings main = [] {
        lib::WindowSettings s;
        s.label = "main";
        s.url = "index.html";
        s.title = "Korvat";
        s.width = 400;
        s.height = 480;
        s.min_width = 400;
        s.min_height = 400;
        // For a fixed window WebWindow::make turns width and height into the view's size request,
        // here 400 by 480, and does not read the minimum sizes.
        s.resizable = false;
        s.visible = false;
        s.decorations = false;
        s.center = true;
        return s;
    }();
    return label == "main" ? &main : nullptr;
}

// Matches whole command names: "plugin:window|hide" from "main" on its own origin passes, while
// "plugin:window|close" is refused because it is not listed. A false own_origin refuses even a
// listed command.
bool is_permitted(std::string_view window_label, bool own_origin, std::string_view command) {
    if (window_label != "main" || !own_origin) return false;
    static constexpr std::string_view granted[] = {
        "plugin:window|is_visible", "plugin:window|hide", "plugin:window|show", "plugin:window|set_focus",
        "plugin:window|unminimize", "plugin:deep-link|get_current", "plugin:event|listen", "plugin:event|unlisten"};
    for (auto g : granted)
        if (g == command) return true;
    return false;
}

}  // namespace config

namespace entry {

void remove_legacy_directory_url() {}

// The results of the three steps are dropped, so one that fails does not hold back the next.
void reveal_main_window(lib::AppContext& app) {
    auto* windows = app.windows();
    auto main = windows ? windows->find("main") : nullptr;
    if (!main || !main->has_own_webview()) return;
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
}

void on_second_instance(lib::AppContext& app, const std::vector<std::string>& args, const std::string&) {
    if (auto* links = app.deep_links()) links->handle_command_line(app, args);
    reveal_main_window(app);
}

}  // namespace entry

namespace setup {

// A missing data folder or a window that cannot be made ends set-up with that error. The tray is
// optional: without one, or when an entry cannot be made, set-up still succeeds.
lib::Result<lib::Done> app_setup(lib::AppContext& app) {
    lib::run_setups(app);
    auto data = app.local_data_dir();
    if (!data) return lib::fail(data.error());
    auto made = app.windows()->create(*config::find_window("main"), data.value() / "Korvat");
    if (!made) return lib::fail(made.error());
    if (auto* tray = app.tray()) {
        auto open = tray->create_item("tray-open", "Open Korvat");
        auto quit = tray->create_item("tray-quit", "Quit");
        if (open && quit) {
            lib::TrayIconSettings icon;
            icon.id = "korvat";
            icon.tooltip = "Korvat";
            // The entry with a null item sits between the two commands; TestTray prints it as null
            // in its menu array.
            icon.menu = {{open.value()}, {nullptr}, {quit.value()}};
            icon.on_menu = [&app](const std::string& id) {
                if (id == "tray-open") entry::reveal_main_window(app);
                else if (id == "tray-quit") app.exit(0);
            };
            (void)tray->build_icon(std::move(icon));
        }
    }
    return lib::Done{};
}

}  // namespace setup

namespace dispatch {

// False means that the name is not registered and that respond has not been called, so the caller
// still owes an answer. After true, respond has gone to the dispatcher.
bool invoke_handler(lib::Dispatcher& dispatcher, const std::string& name, nlohmann::json args,
                    std::function<void(lib::CommandAnswer)> respond, const std::string& caller_window) {
    if (!lib::CommandRegistry::global().find(name)) return false;
    dispatcher.invoke(name, std::move(args), std::move(respond), caller_window);
    return true;
}

}  // namespace dispatch
