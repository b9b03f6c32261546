// The application's windows as the shell's commands and set-up use them. The desktop layer
// implements them over its toolkit; headless programs have none, and tests use a table of
// their own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lib/result.h"

namespace lib {

// How a window looks and behaves when it is made; the built-in configuration holds the one of
// the main window.
struct WindowSettings {
    std::string label;
    std::string url;    // the page, a path of the application's own assets ("index.html")
    std::string title;
    int width = 800;    // inner size in logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;  // shown when made
    bool focus = true;    // takes the focus when shown
    bool decorations = true;
    bool shadow = true;
    bool center = false;
    bool zoom_hotkeys = false;
    bool drag_drop = true;
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    // True when the window was made together with its web view: every web view in it carries
    // the window's own label. Window commands refuse any other window.
    virtual bool has_own_webview() const = 0;
    virtual Result<Done> unminimize() = 0;
    virtual Result<Done> show() = 0;
    virtual Result<Done> set_focus() = 0;
    virtual Result<Done> hide() = 0;
    virtual Result<bool> is_visible() const = 0;
    // Destroys the window at once: the page gets no close request and cannot refuse.
    virtual Result<Done> destroy() = 0;
};

class WindowTable {
public:
    virtual ~WindowTable() = default;
    // The window of that label, or null.
    virtual std::shared_ptr<Window> find(const std::string& label) = 0;
    // Makes a window from its settings; its web view keeps its profile (storage, caches) in
    // `data_dir`. A failure comes back as the toolkit's error text.
    virtual Result<std::shared_ptr<Window>> create(const WindowSettings& settings,
                                                   const std::filesystem::path& data_dir) = 0;
};

}  // namespace lib
