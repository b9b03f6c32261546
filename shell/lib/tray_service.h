// The notification-area icon as the shell builds and relabels it. The desktop layer implements
// it over the system's indicator service; tests use one of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"

namespace lib {

class TrayMenuItem {
public:
    virtual ~TrayMenuItem() = default;
    virtual std::string id() const = 0;
    virtual Result<Done> set_text(const std::string& text) = 0;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Result<Done> set_tooltip(const std::string& text) = 0;
};

// Mouse events on the icon itself.
enum class TrayIconEvent { LeftRelease, LeftPress, RightPress, RightRelease, DoubleClick, Enter, Move, Leave };

// One entry of the menu: an item, or a separator when `item` is null.
struct TrayMenuEntry {
    std::shared_ptr<TrayMenuItem> item;
};

struct TrayIconSettings {
    std::string id;
    std::vector<unsigned char> png;  // the image, decoded when the icon is built
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    bool menu_on_left_click = false;
    std::function<void(const std::string& item_id)> on_menu;  // called on the UI thread
    std::function<void(TrayIconEvent)> on_icon;               // called on the UI thread
};

class TrayService {
public:
    virtual ~TrayService() = default;
    virtual Result<std::shared_ptr<TrayMenuItem>> create_item(const std::string& id, const std::string& text) = 0;
    // Decodes the image and puts the icon into the notification area.
    virtual Result<std::shared_ptr<TrayIcon>> build_icon(TrayIconSettings settings) = 0;
    // The icon of that id, or null.
    virtual std::shared_ptr<TrayIcon> find_icon(const std::string& id) = 0;
};

}  // namespace lib
