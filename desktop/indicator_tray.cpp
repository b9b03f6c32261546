#include "indicator_tray.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/known_folders.h"
#include "platform/process.h"

namespace desktop {

namespace {

class Item final : public lib::TrayMenuItem {
public:
    Item(UiQueue& ui, std::string id, GtkWidget* widget) : ui_(ui), id_(std::move(id)), widget_(widget) {}
    ~Item() override {
        // The last reference may go on any thread; the widget is released on the UI thread.
        GtkWidget* widget = widget_;
        ui_.post([widget] { g_object_unref(widget); });
    }
    std::string id() const override { return id_; }
    lib::Result<lib::Done> set_text(const std::string& text) override {
        GtkWidget* widget = widget_;
        return ui_.call<lib::Done>([widget, text]() -> lib::Result<lib::Done> {
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
            return lib::Done{};
        });
    }
    GtkWidget* widget() const { return widget_; }

private:
    UiQueue& ui_;
    std::string id_;
    GtkWidget* widget_;
};

class Icon final : public lib::TrayIcon {
public:
    Icon(UiQueue& ui, AppIndicator* indicator) : ui_(ui), indicator_(indicator) {}
    lib::Result<lib::Done> set_tooltip(const std::string& text) override {
        AppIndicator* indicator = indicator_;
        // The indicator protocol has no tooltip of its own; hosts show the title in its place.
        return ui_.call<lib::Done>([indicator, text]() -> lib::Result<lib::Done> {
            app_indicator_set_title(indicator, text.c_str());
            return lib::Done{};
        });
    }

private:
    UiQueue& ui_;
    AppIndicator* indicator_;
};

// With no indicator host on the session bus, the indicator library shows a status icon in its
// place, and first looks for the icon's folder in the default icon theme's search path, with a
// loop that reads past the end of that list when the folder is not in it yet (0.5.92; under the
// thread sanitizer about one start in thirty crashed there, the list ending at a page's edge).
// Put there beforehand, the folder is found and the loop stops at it.
void add_to_icon_search_path(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) return;
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool found = false;
    for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(path[i], folder.c_str()) == 0;
    g_strfreev(path);
    if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

struct MenuHandler {
    std::string id;
    std::function<void(const std::string&)> on_menu;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* handler = static_cast<MenuHandler*>(data);
    if (handler->on_menu) handler->on_menu(handler->id);
}

bool valid_icon_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

class IndicatorTray final : public lib::TrayService {
public:
    explicit IndicatorTray(UiQueue& ui) : ui_(ui) {}
    ~IndicatorTray() override {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }

    lib::Result<std::shared_ptr<lib::TrayMenuItem>> create_item(const std::string& id, const std::string& text) override {
        return ui_.call<std::shared_ptr<lib::TrayMenuItem>>([&]() -> lib::Result<std::shared_ptr<lib::TrayMenuItem>> {
            GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
            if (!widget) return lib::fail("the menu item " + id + " could not be made");
            g_object_ref_sink(widget);
            return std::shared_ptr<lib::TrayMenuItem>(std::make_shared<Item>(ui_, id, widget));
        });
    }

    lib::Result<std::shared_ptr<lib::TrayIcon>> build_icon(lib::TrayIconSettings settings) override {
        return ui_.call<std::shared_ptr<lib::TrayIcon>>([&]() { return build(settings); });
    }

    std::shared_ptr<lib::TrayIcon> find_icon(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = icons_.find(id);
        return it == icons_.end() ? nullptr : it->second;
    }

private:
    lib::Result<std::filesystem::path> write_image(const std::string& id, const std::vector<unsigned char>& png) {
        if (folder_.empty()) {
            std::filesystem::path runtime;
            if (auto dir = platform::GetEnvironment("XDG_RUNTIME_DIR"); dir && !dir->empty()) runtime = *dir;
            else runtime = std::filesystem::temp_directory_path();
            folder_ = runtime / ("korvat-tray-" + std::to_string(platform::CurrentProcessId()));
        }
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) return lib::fail("cannot create " + folder_.string() + ": " + ec.message());
        const auto file = folder_ / (id + ".png");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        out.close();
        if (!out) return lib::fail("could not write " + file.string());
        return file;
    }

    lib::Result<std::shared_ptr<lib::TrayIcon>> build(lib::TrayIconSettings& settings) {
        if (!valid_icon_id(settings.id)) return lib::fail("the tray icon id " + settings.id + " is not a plain name");
        // Decoded first: an image the toolkit cannot read is a failure here, not a blank icon.
        g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        g_autoptr(GError) error = nullptr;
        const bool decoded = loader && gdk_pixbuf_loader_write(loader, settings.png.data(), settings.png.size(), &error) &&
                             gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader);
        const std::string reason = error ? error->message : "not a PNG image";
        if (!decoded) return lib::fail("the tray image could not be decoded: " + reason);
        auto file = write_image(settings.id, settings.png);
        if (!file) return lib::fail(file.error());

        GtkWidget* menu = gtk_menu_new();
        GtkWidget* first_item = nullptr;
        for (const auto& entry : settings.menu) {
            if (!entry.item) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            auto* item = dynamic_cast<Item*>(entry.item.get());
            if (!item) return lib::fail("the tray menu holds an item of another tray");
            auto* handler = new MenuHandler{item->id(), settings.on_menu};
            g_signal_connect_data(item->widget(), "activate", G_CALLBACK(on_activate), handler,
                                  [](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); },
                                  GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item->widget());
            if (!first_item) first_item = item->widget();
        }
        gtk_widget_show_all(menu);

        const std::string folder = file->parent_path().string(), icon_name = file->stem().string();
        add_to_icon_search_path(folder);
        AppIndicator* indicator = app_indicator_new_with_path(settings.id.c_str(), icon_name.c_str(),
                                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
        if (!indicator) return lib::fail("the indicator service refused the icon");
        app_indicator_set_title(indicator, settings.tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        // No left-click signal: the secondary activation (a middle click on most hosts) runs
        // the first entry, the way back to the window.
        if (first_item) app_indicator_set_secondary_activate_target(indicator, first_item);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        auto icon = std::make_shared<Icon>(ui_, indicator);
        std::lock_guard<std::mutex> lock(mutex_);
        icons_[settings.id] = icon;
        return std::shared_ptr<lib::TrayIcon>(icon);
    }

    UiQueue& ui_;
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<lib::TrayIcon>> icons_;
};

}  // namespace

std::unique_ptr<lib::TrayService> make_indicator_tray(UiQueue& ui) { return std::make_unique<IndicatorTray>(ui); }

}  // namespace desktop
