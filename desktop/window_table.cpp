/*
 * Keeps the open windows by label and makes new ones, each in the web context of its data folder.
 * Creation runs as one step on the UI queue: refuse a label in use, get the context, make the
 * window, then enter it in the map. A window leaves the map through the on_gone hook. The mutex
 * guards only the window map, so lookups may come from other threads.
 */
#include "window_table.h"

#include <system_error>

namespace desktop {

WindowTable::WindowTable(UiQueue& ui, AssetScheme& scheme, GtkApplication* application, WindowHooks hooks)
    : ui_(ui), scheme_(scheme), application_(application), hooks_(std::move(hooks)) {
    // The lambda holds this table's address, so the table must outlive every call of the hook. The
    // label is freed first, so the application's own hook no longer finds the window.
    auto outer_gone = hooks_.on_gone;
    hooks_.on_gone = [this, outer_gone](const std::string& label) {
        forget(label);
        if (outer_gone) outer_gone(label);
    };
}

WindowTable::~WindowTable() {
    for (auto& [path, context] : contexts_) g_object_unref(context);
}

std::shared_ptr<lib::Window> WindowTable::find(const std::string& label) { return find_web(label); }

std::shared_ptr<WebWindow> WindowTable::find_web(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

// The copied list lets a caller destroy windows while looping, without holding the mutex that
// forget needs.
std::vector<std::shared_ptr<WebWindow>> WindowTable::all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<WebWindow>> out;
    for (auto& [label, w] : windows_) out.push_back(w);
    return out;
}

void WindowTable::forget(const std::string& label) {
    std::shared_ptr<WebWindow> last;  // released outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    last = std::move(it->second);
    windows_.erase(it);
}

lib::Result<WebKitWebContext*> WindowTable::context_for(const std::filesystem::path& data_dir) {
    // Paths compare as written: "/d" and "/d/" would get separate contexts over the same folder.
    if (auto it = contexts_.find(data_dir); it != contexts_.end()) return it->second;
    std::error_code ec;
    const std::filesystem::path base = data_dir / "webview";
    std::filesystem::create_directories(base, ec);
    if (ec) return lib::fail("cannot create " + base.string() + ": " + ec.message());
    const std::string data = base.string(), cache = (base / "cache").string();
    g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    if (!manager) return lib::fail("the web view's data folder " + data + " could not be opened");
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    if (!context) return lib::fail("the web view's context could not be made");
    // Done once per context, before a window in it loads its page.
    scheme_.register_on(context);
    // The table keeps the reference until its destructor; callers only borrow the pointer.
    contexts_.emplace(data_dir, context);
    return context;
}

lib::Result<std::shared_ptr<lib::Window>> WindowTable::create(const lib::WindowSettings& settings,
                                                              const std::filesystem::path& data_dir) {
    return ui_.call<std::shared_ptr<lib::Window>>([&]() -> lib::Result<std::shared_ptr<lib::Window>> {
        // find_web takes the mutex itself, so it must not be held here.
        if (find_web(settings.label)) return lib::fail("a window labelled " + settings.label + " exists already");
        auto context = context_for(data_dir);
        if (!context) return lib::fail(context.error());
        auto made = WebWindow::make(settings, context.value(), ui_, hooks_);
        if (!made) return lib::fail(made.error());
        gtk_window_set_application(GTK_WINDOW(made.value()->gtk_window()), application_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            windows_[settings.label] = made.value();
        }
        return std::shared_ptr<lib::Window>(made.value());
    });
}

}  // namespace desktop
