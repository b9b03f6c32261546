// The application's windows by label, each with its web view; one web context (and so one
// profile) per data folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "asset_scheme.h"
#include "lib/windows.h"
#include "ui_queue.h"
#include "web_window.h"

namespace desktop {

class WindowTable final : public lib::WindowTable {
public:
    WindowTable(UiQueue& ui, AssetScheme& scheme, GtkApplication* application, WindowHooks hooks);
    ~WindowTable() override;

    std::shared_ptr<lib::Window> find(const std::string& label) override;
    lib::Result<std::shared_ptr<lib::Window>> create(const lib::WindowSettings& settings,
                                                     const std::filesystem::path& data_dir) override;

    std::shared_ptr<WebWindow> find_web(const std::string& label);
    std::vector<std::shared_ptr<WebWindow>> all();

private:
    lib::Result<WebKitWebContext*> context_for(const std::filesystem::path& data_dir);
    void forget(const std::string& label);

    UiQueue& ui_;
    AssetScheme& scheme_;
    GtkApplication* application_;
    WindowHooks hooks_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<WebWindow>> windows_;
    std::map<std::filesystem::path, WebKitWebContext*> contexts_;  // UI thread only
};

}  // namespace desktop
