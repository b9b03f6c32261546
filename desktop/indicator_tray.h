// The tray over the system's indicator service (StatusNotifierItem through
// libayatana-appindicator). The service knows no icon data, only icon files, and has no
// left-click signal: the image is written to a runtime folder, and the menu's first item is the
// icon's secondary activation, which stands in for the left click.
#pragma once

#include <memory>

#include "lib/tray_service.h"
#include "ui_queue.h"

namespace desktop {

std::unique_ptr<lib::TrayService> make_indicator_tray(UiQueue& ui);

}  // namespace desktop
