// A toolkit window made together with its web view: the window that lib::Window names. Its
// lib::Window members may be called from any thread (they run on the UI thread and wait); the
// others only on the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "lib/commands.h"
#include "lib/windows.h"
#include "ui_queue.h"


namespace desktop {

class WebWindow;

// What a window tells the application, on the UI thread.
struct WindowHooks {
    // A message of the page (the JSON text it posted); `own_origin` says whether the view shows
    // a page of the application's own origin.
    std::function<void(WebWindow&, const std::string& text, bool own_origin)> on_message;
    // The window is gone (destroyed by a command, the user or the end of the application).
    std::function<void(const std::string& label)> on_gone;
    // The window is asked to close (by the window manager or plugin:window|close): true when
    // the application takes the request over (the window then stays until the application
    // destroys it), false and the window is destroyed at once.
    std::function<bool(WebWindow&)> on_close_request;
    // The view's web process has ended under it (`reason` says how): the page is gone and
    // nothing answers in the window any more.
    std::function<void(WebWindow&, const std::string& reason)> on_web_process_gone;
};

class WebWindow final : public lib::Window, public std::enable_shared_from_this<WebWindow> {
public:
    // On the UI thread: makes the window and its view and loads `page` of the own origin.
    static lib::Result<std::shared_ptr<WebWindow>> make(const lib::WindowSettings& settings, WebKitWebContext* context,
                                                        UiQueue& ui, const WindowHooks& hooks);
    ~WebWindow() override;

    std::string label() const override { return label_; }
    bool has_own_webview() const override { return true; }
    lib::Result<lib::Done> unminimize() override;
    lib::Result<lib::Done> show() override;
    lib::Result<lib::Done> set_focus() override;
    lib::Result<lib::Done> hide() override;
    lib::Result<bool> is_visible() const override;
    lib::Result<lib::Done> destroy() override;

    // ---- UI thread only ----
    bool alive() const { return window_ != nullptr; }
    GtkWidget* gtk_window() const { return window_; }
    void run_script(const std::string& script);
    void deliver_answer(long long call_id, const lib::CommandAnswer& answer);
    // The page's subscriptions: an event's callbacks, each under a listener id.
    long long listen(const std::string& event, long long callback_id);
    void unlisten(const std::string& event, long long listener_id);
    void deliver_event(const std::string& event, const nlohmann::ordered_json& payload);
    // The further window commands of the window service; a failure comes back as its text.
    lib::Result<lib::Done> window_command(const std::string& command, const nlohmann::json& args);

private:
    WebWindow(const lib::WindowSettings& settings, UiQueue& ui, WindowHooks hooks);
    lib::Result<lib::Done> on_ui(std::function<lib::Result<lib::Done>(WebWindow&)> step);
    void connect_signals();
    void gone();

    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    // The close request's own path, whoever asks.
    void request_close();
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    void emit_to_page(const std::string& event, const nlohmann::ordered_json& payload);

    std::string label_;
    UiQueue& ui_;
    WindowHooks hooks_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    int last_width_ = -1;
    int last_height_ = -1;
    long long next_listener_ = 1;
    struct Listener {
        long long id;
        long long callback;
    };
    std::map<std::string, std::vector<Listener>> listeners_;
};

// True when `uri` is of the application's own origin.
bool is_own_origin(const char* uri);

}  // namespace desktop
