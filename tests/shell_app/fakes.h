// A window table and a tray of the test's own, which record what the shell asks of them and can
// be told to fail a step; an application context that hands them out.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/headless_app.h"
#include "lib/tray_service.h"
#include "lib/windows.h"

namespace shell_app_test {

// Every call on any window or tray object, in order: "main:show", "tray-open:text=Open".
class CallLog {
public:
    // The lock lets calls be recorded from several threads; the log then holds them in the order
    // they took it.
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can walk through it while further calls are
    // added.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    // Mutable, so that the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Stands in for a real window: the steps that change it go through step(), which logs them and
// returns the failure a test has asked for. It keeps a reference to the log, so the log has to
// outlive every window, including those a caller still holds by shared pointer.
class FakeWindow : public lib::Window {
public:
    FakeWindow(std::string label, CallLog& log, bool own_webview = true)
        : label_(std::move(label)), log_(log), own_webview_(own_webview) {}
    std::string label() const override { return label_; }
    bool has_own_webview() const override { return own_webview_; }
    lib::Result<lib::Done> unminimize() override { return step("unminimize"); }
    lib::Result<lib::Done> show() override { return step("show"); }
    lib::Result<lib::Done> set_focus() override { return step("set_focus"); }
    lib::Result<lib::Done> hide() override { return step("hide"); }
    // Fixed and not logged: it stays false even after show(), so a test has to look at the log to
    // learn whether the window was shown.
    lib::Result<bool> is_visible() const override { return false; }
    lib::Result<lib::Done> destroy() override { return step("destroy"); }

    // The named step fails with this text (and is still logged).
    std::map<std::string, std::string> failing;

private:
    // With label "main" and failing["show"] set to "y", show() logs "main:show" and returns the
    // error "y". A step without an entry succeeds.
    lib::Result<lib::Done> step(const std::string& name) {
        log_.add(label_ + ":" + name);
        if (auto f = failing.find(name); f != failing.end()) return lib::fail(f->second);
        return lib::Done{};
    }
    std::string label_;
    CallLog& log_;
    bool own_webview_;
};

class FakeWindowTable : public lib::WindowTable {
public:
    explicit FakeWindowTable(CallLog& log) : log_(log) {}
    std::shared_ptr<lib::Window> find(const std::string& label) override {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    }
    lib::Result<std::shared_ptr<lib::Window>> create(const lib::WindowSettings& settings,
                                                     const std::filesystem::path& data_dir) override {
        // Recorded before the error is looked at, so a failed attempt also counts in created and
        // data_dirs.
        created.push_back(settings);
        data_dirs.push_back(data_dir);
        if (create_error) return lib::fail(*create_error);
        auto window = std::make_shared<FakeWindow>(settings.label, log_);
        // A second window with the same label replaces the first in the table, while whoever holds
        // the first keeps it alive.
        windows[settings.label] = window;
        return std::shared_ptr<lib::Window>(window);
    }

    // Holds the fake type and not the interface, so that a test can reach a window's failing map.
    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::vector<lib::WindowSettings> created;
    std::vector<std::filesystem::path> data_dirs;
    std::optional<std::string> create_error;

private:
    CallLog& log_;
};

class FakeTrayItem : public lib::TrayMenuItem {
public:
    FakeTrayItem(std::string id, std::string initial, CallLog& log) : id_(std::move(id)), text(std::move(initial)), log_(log) {}
    std::string id() const override { return id_; }
    lib::Result<lib::Done> set_text(const std::string& t) override {
        // Logged before the failure, as in FakeWindow. After a failed call the log has the new
        // text while the field keeps the old one.
        log_.add(id_ + ":text=" + t);
        if (fail_text) return lib::fail(*fail_text);
        text = t;
        return lib::Done{};
    }
    std::string id_;
    std::string text;
    std::optional<std::string> fail_text;

private:
    CallLog& log_;
};

class FakeTrayIcon : public lib::TrayIcon {
public:
    explicit FakeTrayIcon(std::string initial) : tooltip(std::move(initial)) {}
    // Not logged, so a tooltip is checked through the field.
    lib::Result<lib::Done> set_tooltip(const std::string& t) override {
        tooltip = t;
        return lib::Done{};
    }
    std::string tooltip;
};

class FakeTray : public lib::TrayService {
public:
    explicit FakeTray(CallLog& log) : log_(log) {}
    lib::Result<std::shared_ptr<lib::TrayMenuItem>> create_item(const std::string& id, const std::string& text) override {
        // An empty optional equals no id, so without a value set here no item fails. With one,
        // just the item of that id does, and it is not added to items.
        if (fail_item == id) return lib::fail(std::string("no menu item today"));
        auto item = std::make_shared<FakeTrayItem>(id, text, log_);
        items[id] = item;
        return std::shared_ptr<lib::TrayMenuItem>(item);
    }
    lib::Result<std::shared_ptr<lib::TrayIcon>> build_icon(lib::TrayIconSettings s) override {
        // A failure leaves settings and icon as they were, so after a failed first build find_icon
        // still finds nothing.
        if (fail_icon) return lib::fail(*fail_icon);
        settings = std::move(s);
        // The tooltip is read from the stored settings because the parameter has been moved from
        // by now.
        icon = std::make_shared<FakeTrayIcon>(settings->tooltip);
        return std::shared_ptr<lib::TrayIcon>(icon);
    }
    std::shared_ptr<lib::TrayIcon> find_icon(const std::string& id) override {
        // There is room for one icon, known by the id it was last built with; another id, or no
        // build yet, gives null.
        return icon && settings && settings->id == id ? icon : nullptr;
    }

    std::map<std::string, std::shared_ptr<FakeTrayItem>> items;
    std::optional<lib::TrayIconSettings> settings;
    std::shared_ptr<FakeTrayIcon> icon;
    std::optional<std::string> fail_item;
    std::optional<std::string> fail_icon;

private:
    CallLog& log_;
};

// A headless application with the fake window table, tray and deep-link service; each may be
// taken away (null) to stand for a program without it.
class FakeDesktopApp : public lib::HeadlessApp {
public:
    FakeDesktopApp(const std::filesystem::path& local, EventSink events = {})
        : lib::HeadlessApp(local, std::move(events)), table(log), tray_service(log), links("korvat", {}) {}
    // The switch is read at every call, so a test can take the window table away in the middle of
    // its run and find its windows still there on giving it back.
    lib::WindowTable* windows() override { return has_windows ? &table : nullptr; }
    lib::TrayService* tray() override { return has_tray ? &tray_service : nullptr; }
    lib::DeepLinks* deep_links() override { return &links; }

    // Declared before the table and the tray, which keep references to it. Members are destroyed
    // in reverse order, so the log goes after the windows and items they own.
    CallLog log;
    FakeWindowTable table;
    FakeTray tray_service;
    lib::DeepLinks links;
    bool has_windows = true;
    bool has_tray = true;
};

}  // namespace shell_app_test
