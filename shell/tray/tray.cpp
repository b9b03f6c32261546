/*
 * Builds the notification area icon with its menu and turns clicks into revealing the main window
 * or ending the application. A failure to build it is only logged, so the application can run
 * without it. The menu items are kept as managed state, through which the tray_text command
 * changes their texts later, while the icon is looked up by its id. The event handlers hold the
 * application by reference, so it must outlive them.
 */
#include "tray/tray.h"

#include "entry/entry.h"
#include "entry/exit_app.h"
#include "lib/commands.h"
#include "lib/interface_log.h"
#include "tray/tray_icon.h"

namespace tray {
namespace {

lib::CommandAnswer tray_text_command(lib::Invocation& call) {
    auto items = call.state<TrayItems>("TrayItems");
    const std::string open = call.text("open");
    const std::string quit = call.text("quit");
    const std::string tooltip = call.text("tooltip");
    if (auto applied = apply_tray_texts(call.app(), *items, open, quit, tooltip); !applied)
        return lib::fail(nlohmann::json(applied.error()));
    return nlohmann::ordered_json();
}

const lib::CommandRegistration kTrayText{"tray_text", lib::CommandKind::Sync, &tray_text_command};

}  // namespace

lib::Result<lib::Done> try_build_tray(lib::AppContext& app) {
    lib::TrayService* service = app.tray();
    if (!service) return lib::fail(std::string("this application has no notification area"));
    auto open = service->create_item(std::string(kOpenId), "Open Korvat");
    if (!open) return lib::fail(open.error());
    auto quit = service->create_item(std::string(kQuitId), "Quit");
    if (!quit) return lib::fail(quit.error());

    lib::TrayIconSettings settings;
    settings.id = std::string(kIconId);
    settings.png = tray_icon_png();
    settings.tooltip = "Korvat";
    settings.menu = {{open.value()}, {nullptr}, {quit.value()}};
    // The left button is kept free of the menu because on_tray_icon_event uses its release to
    // reveal the window.
    settings.menu_on_left_click = false;
    settings.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    settings.on_icon = [&app](lib::TrayIconEvent event) { on_tray_icon_event(app, event); };
    auto icon = service->build_icon(std::move(settings));
    if (!icon) return lib::fail(icon.error());

    // The items are stored only after the icon was built, so a failure above leaves no TrayItems
    // behind.
    app.managed().manage(std::make_shared<TrayItems>(TrayItems{open.value(), quit.value()}));
    return lib::Done{};
}

void build_tray(lib::AppContext& app) {
    if (auto built = try_build_tray(app); !built) lib::append_interface_log("could not add the tray icon: " + built.error());
}

void on_tray_menu_event(lib::AppContext& app, const std::string& id) {
    if (id == kOpenId) entry::reveal_main_window(app);
    else if (id == kQuitId) entry::exit_app(app, 0);
}

void on_tray_icon_event(lib::AppContext& app, lib::TrayIconEvent event) {
    if (event == lib::TrayIconEvent::LeftRelease) entry::reveal_main_window(app);
}

lib::Result<lib::Done> apply_tray_texts(lib::AppContext& app, const TrayItems& items, const std::string& open,
                                        const std::string& quit, const std::string& tooltip) {
    // The texts are applied one by one without undoing: if the second fails, the first item
    // already shows its new text.
    if (auto set = items.open->set_text(open); !set) return set;
    if (auto set = items.quit->set_text(quit); !set) return set;
    lib::TrayService* service = app.tray();
    std::shared_ptr<lib::TrayIcon> icon = service ? service->find_icon(std::string(kIconId)) : nullptr;
    // A missing icon counts as success, since the item texts have been set by then.
    if (!icon) return lib::Done{};
    return icon->set_tooltip(tooltip);
}

}  // namespace tray
