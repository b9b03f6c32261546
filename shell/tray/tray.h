// The notification-area icon: the way back to the hidden window ("Open Korvat") and the way to
// end the launcher ("Quit"). The page relabels both entries and the tooltip with tray_text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/app_context.h"
#include "lib/result.h"
#include "lib/tray_service.h"

namespace tray {

inline constexpr std::string_view kIconId = "korvat";
inline constexpr std::string_view kOpenId = "tray-open";
inline constexpr std::string_view kQuitId = "tray-quit";

// Managed state registered once the tray is built: the two menu entries.
struct TrayItems {
    std::shared_ptr<lib::TrayMenuItem> open;
    std::shared_ptr<lib::TrayMenuItem> quit;
};

// Builds the menu and the icon and registers TrayItems; a failure is logged ("could not add the
// tray icon: ...") and leaves the application without a tray.
void build_tray(lib::AppContext& app);
lib::Result<lib::Done> try_build_tray(lib::AppContext& app);

void on_tray_menu_event(lib::AppContext& app, const std::string& id);
void on_tray_icon_event(lib::AppContext& app, lib::TrayIconEvent event);

// Sets the two labels, then the icon's tooltip (when the icon exists); the first failure is the
// answer and what was set before it stays.
lib::Result<lib::Done> apply_tray_texts(lib::AppContext& app, const TrayItems& items, const std::string& open,
                                        const std::string& quit, const std::string& tooltip);

}  // namespace tray
