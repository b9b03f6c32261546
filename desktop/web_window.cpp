/*
 * Shows a page in a GTK window with a WebKit view and carries messages between that page and the
 * host. Page messages go out through the hooks; answers and events come back as scripts run in the
 * view. Methods built on ui_.call or ui_.post may be used from other threads, while
 * window_command, run_script, the listener methods and the signal handlers touch toolkit or
 * listener state directly and belong on the UI thread. window_ and view_ are set together in make
 * and cleared together in gone(), so a null pointer means that the toolkit window has been
 * destroyed.
 */
#include "web_window.h"

#include <algorithm>
#include <optional>

#include "lib/interface_log.h"
#include "page_script.h"
#include "desktop/program.h"

namespace desktop {

namespace {

std::string origin_text(const char* uri) {
    if (!uri) return {};
    g_autoptr(WebKitSecurityOrigin) origin = webkit_security_origin_new_for_uri(uri);
    if (!origin) return {};
    g_autofree gchar* text = webkit_security_origin_to_string(origin);
    return text ? text : "";
}

lib::Result<lib::Done> done() { return lib::Done{}; }

// Centres within the work area, which leaves out panels. With an area of 1920 by 1040 at (0, 0)
// and a window of 400 by 480, the corner lands at (760, 280); area.x and area.y shift that onto a
// monitor that does not start at zero.
void center_on_monitor(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that was never realized has no surface to locate, so the primary monitor stands in.
    // There may be none, and then the window stays where it is.
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                  : gdk_display_get_primary_monitor(display);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

}  // namespace

// Compares the whole origin, not a prefix, so a longer host name that merely begins with the same
// text does not match.
bool is_own_origin(const char* uri) { return origin_text(uri) == kOwnOrigin; }

WebWindow::WebWindow(const lib::WindowSettings& settings, UiQueue& ui, WindowHooks hooks)
    : label_(settings.label), ui_(ui), hooks_(std::move(hooks)) {}

WebWindow::~WebWindow() {
    // The toolkit objects outlive us only at the end of the application; nothing may call back.
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    // After gone() both pointers are null, so a window that the toolkit has already destroyed is
    // not touched here.
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    }
}

// Must run on the UI thread. The order matters: the script and the channel are in place before the
// view exists, the signals before the first load, and the window is shown last, if at all.
lib::Result<std::shared_ptr<WebWindow>> WebWindow::make(const lib::WindowSettings& settings, WebKitWebContext* context,
                                                        UiQueue& ui, const WindowHooks& hooks) {
    // Declared before content so that, on an early return, it outlives the content manager whose
    // handler holds a plain pointer to it. The later shared_from_this calls also need a shared_ptr
    // as owner.
    std::shared_ptr<WebWindow> w(new WebWindow(settings, ui, hooks));

    // Our references go at the end of the scope; the view takes its own.
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    const std::string script_text = page_script(settings.label);
    // Document start puts this script ahead of the page's own scripts, which may use what it sets
    // up at once. Frames inside the page do not get it.
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(
        script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, script);
    // Connected before the channel is registered, so no message can come in unseen.
    const std::string signal = std::string("script-message-received::") + kMessageChannel;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&WebWindow::on_script_message), w.get());
    if (!webkit_user_content_manager_register_script_message_handler(content, kMessageChannel))
        return lib::fail("the page's message channel could not be registered");

    g_autoptr(WebKitSettings) view_settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(view_settings, TRUE);
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
    // Stops scripts from opening windows without a user's action; a request that does come through
    // is turned down in on_decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(view_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(view_settings, FALSE);
    // The context and the content manager can be given to a web view only at construction, hence
    // g_object_new with properties.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", view_settings, nullptr));
    if (!view) return lib::fail("the web view could not be made");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
        // A new widget carries a floating reference that nobody owns. Sinking it makes it ours, so
        // the unref that follows frees the view.
        g_object_ref_sink(view);
        g_object_unref(view);
        return lib::fail("the window could not be made");
    }
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, settings.title.c_str());
    gtk_window_set_decorated(gw, settings.decorations);
    gtk_window_set_resizable(gw, settings.resizable);
    gtk_window_set_default_size(gw, settings.width, settings.height);
    if (!settings.resizable) {
        // A window the user cannot resize takes its child's request as its size.
        gtk_widget_set_size_request(view, settings.width, settings.height);
    } else if (settings.min_width > 0 || settings.min_height > 0) {
        // One positive minimum is enough to get here, and both values are then handed over: a
        // minimum width of 300 with no minimum height sends 300 and 0.
        GdkGeometry hints{};
        hints.min_width = settings.min_width;
        hints.min_height = settings.min_height;
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (settings.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    // Both are hints to the window manager: the first covers keyboard focus in general, the second
    // the moment when the window appears.
    gtk_window_set_accept_focus(gw, settings.focus);
    gtk_window_set_focus_on_map(gw, settings.focus);
    // The container takes over the view's floating reference, so from here on the view lives and
    // dies with the window.
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);  // the window itself stays as the settings say

    // Borrowed pointers: GTK owns the toplevel until it is destroyed, and the window owns the
    // view. That is why gone() has to clear them.
    w->window_ = window;
    w->view_ = WEBKIT_WEB_VIEW(view);
    // Connected before the load below, so that the first navigation already passes through
    // on_decide_policy and on_load_changed.
    w->connect_signals();
    // An empty url falls back to index.html. The address must start with kOwnOrigin, or
    // on_decide_policy would refuse the window's own first page.
    const std::string page = std::string(kOwnOrigin) + "/" + (settings.url.empty() ? "index.html" : settings.url);
    webkit_web_view_load_uri(w->view_, page.c_str());
    if (settings.visible) gtk_widget_show(window);
    return w;
}

// Each handler gets this as its data, which lets gone() and the destructor cut them all by that
// pointer. A handler connected with other data would survive both.
void WebWindow::connect_signals() {
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_web_process_terminated), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&WebWindow::on_focus_out), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&WebWindow::on_configure), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&WebWindow::on_script_dialog), this);
}

// Runs its body once; later calls return at the first test. The pointers are cleared before the
// hook is called, so code reached from the hook finds the window gone. The hook may release the
// last reference to this object, so the caller must hold one, as on_destroy does.
void WebWindow::gone() {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    window_ = nullptr;
    view_ = nullptr;
    listeners_.clear();
    if (hooks_.on_gone) hooks_.on_gone(label_);
}

// Runs a step on the UI thread and waits for its result; on that thread it runs at once. The
// captured self keeps the object alive while the task is queued. If the queue closes first, the
// caller gets the queue's failure instead.
lib::Result<lib::Done> WebWindow::on_ui(std::function<lib::Result<lib::Done>(WebWindow&)> step) {
    auto self = shared_from_this();
    return ui_.call<lib::Done>([self, step = std::move(step)]() -> lib::Result<lib::Done> {
        // Tested inside the task, not before it is posted: the window may be destroyed while the
        // task waits its turn.
        if (!self->window_) return lib::fail("the window " + self->label_ + " is gone");
        return step(*self);
    });
}

lib::Result<lib::Done> WebWindow::unminimize() {
    return on_ui([](WebWindow& w) {
        gtk_window_deiconify(GTK_WINDOW(w.window_));
        return done();
    });
}

lib::Result<lib::Done> WebWindow::show() {
    return on_ui([](WebWindow& w) {
        gtk_widget_show(w.window_);
        return done();
    });
}

// gtk_window_present does more than focus: it also shows a hidden window and raises it.
lib::Result<lib::Done> WebWindow::set_focus() {
    return on_ui([](WebWindow& w) {
        gtk_window_present(GTK_WINDOW(w.window_));
        return done();
    });
}

lib::Result<lib::Done> WebWindow::hide() {
    return on_ui([](WebWindow& w) {
        gtk_widget_hide(w.window_);
        return done();
    });
}

// Reports the widget's own visible flag, so a window that is minimized or covered by others still
// counts as visible.
lib::Result<bool> WebWindow::is_visible() const {
    auto self = std::const_pointer_cast<WebWindow>(shared_from_this());
    return ui_.call<bool>([self]() -> lib::Result<bool> {
        if (!self->window_) return lib::fail("the window " + self->label_ + " is gone");
        return static_cast<bool>(gtk_widget_get_visible(self->window_));
    });
}

// Bypasses on_close_request, unlike request_close. GTK emits the destroy signal within the call,
// so gone() has run by the time this succeeds; a second call fails because the window is gone.
lib::Result<lib::Done> WebWindow::destroy() {
    return on_ui([](WebWindow& w) {
        // The destroy signal takes the window out of the table and, for the last one, ends the
        // application; the page gets no say.
        gtk_widget_destroy(w.window_);
        return done();
    });
}

// Carries out a window command by name, directly and without the queue, so it has to be called on
// the UI thread. Success means that the request was made; the window manager may apply states such
// as maximized later or not at all.
lib::Result<lib::Done> WebWindow::window_command(const std::string& command, const nlohmann::json& args) {
    if (!window_) return lib::fail("the window " + label_ + " is gone");
    GtkWindow* gw = GTK_WINDOW(window_);
    // Keeps a missing or mistyped value apart from false: {"value": 1} and {"value": "true"} both
    // give nullopt, and the command then fails instead of acting on a guess.
    auto flag = [&](const char* name) -> std::optional<bool> {
        if (!args.is_object()) return std::nullopt;
        auto it = args.find(name);
        if (it == args.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    // Leaves width and height alone unless both values are good. Fractions are cut off, so 400.9
    // becomes 400, and 0.5 is refused because it is below 1.
    auto size = [&](int& width, int& height) {
        if (!args.is_object()) return false;
        auto w = args.find("width"), h = args.find("height");
        if (w == args.end() || h == args.end() || !w->is_number() || !h->is_number()) return false;
        const double wd = w->get<double>(), hd = h->get<double>();
        // Checked before the casts, since converting a double outside the range of int is
        // undefined. The negated form also refuses NaN, for which every comparison is false.
        if (!(wd >= 1 && wd <= 100000 && hd >= 1 && hd <= 100000)) return false;
        width = static_cast<int>(wd);
        height = static_cast<int>(hd);
        return true;
    };
    if (command == "minimize") gtk_window_iconify(gw);
    else if (command == "unminimize") gtk_window_deiconify(gw);
    else if (command == "maximize") gtk_window_maximize(gw);
    else if (command == "unmaximize") gtk_window_unmaximize(gw);
    else if (command == "toggle_maximize") {
        if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
        else gtk_window_maximize(gw);
    } else if (command == "show") gtk_widget_show(window_);
    else if (command == "hide") gtk_widget_hide(window_);
    else if (command == "set_focus") gtk_window_present(gw);
    else if (command == "center") center_on_monitor(gw);
    // Not through the toolkit's close: a window that was never shown has no surface, and the
    // toolkit drops a close request for it without a word.
    else if (command == "close") request_close();
    else if (command == "set_resizable" || command == "set_always_on_top" || command == "set_fullscreen") {
        const auto value = flag("value");
        if (!value) return lib::fail("the command " + command + " needs a boolean value");
        if (command == "set_resizable") gtk_window_set_resizable(gw, *value);
        else if (command == "set_always_on_top") gtk_window_set_keep_above(gw, *value);
        else if (*value) gtk_window_fullscreen(gw);
        else gtk_window_unfullscreen(gw);
    } else if (command == "set_size" || command == "set_min_size") {
        int width = 0, height = 0;
        if (!size(width, height)) return lib::fail("the command " + command + " needs a width and a height");
        if (command == "set_size") {
            // A size request is a lower bound. The one that make puts on a fixed window's view,
            // say 400 by 480, would keep the window from shrinking to 300 by 300 after it was made
            // resizable, so it is cleared first.
            gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
            gtk_window_resize(gw, width, height);
        } else {
            GdkGeometry hints{};
            hints.min_width = width;
            hints.min_height = height;
            gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
    } else {
        return lib::fail("the window service has no command " + command);
    }
    return done();
}

// Fire and forget: no callback is passed, so neither the script's result nor an error in it comes
// back. After gone() the script is dropped silently, which lets late answers arrive without harm.
void WebWindow::run_script(const std::string& script) {
    if (!view_) return;
    // Scripts handed to one view run in the order they were handed over.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebWindow::deliver_answer(long long call_id, const lib::CommandAnswer& answer) {
    if (answer.ok()) run_script(answer_script(call_id, true, answer.value()));
    else run_script(answer_script(call_id, false, answer.error()));
}

// Ids come from one counter across all events, and clearing the listeners does not reset it. An id
// left over from an earlier document therefore cannot match a newer listener.
long long WebWindow::listen(const std::string& event, long long callback_id) {
    const long long id = next_listener_++;
    listeners_[event].push_back({id, callback_id});
    return id;
}

// Needs the event name as well as the id; an id registered under another event is left alone.
// Unknown names and ids are ignored, so removing a listener twice does nothing.
void WebWindow::unlisten(const std::string& event, long long listener_id) {
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    std::erase_if(it->second, [&](const Listener& l) { return l.id == listener_id; });
    if (it->second.empty()) listeners_.erase(it);
}

void WebWindow::deliver_event(const std::string& event, const nlohmann::ordered_json& payload) {
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    const std::vector<Listener> targets = it->second;  // a callback may unlisten meanwhile
    for (const auto& l : targets) {
        nlohmann::ordered_json value;
        value["event"] = event;
        value["id"] = l.id;
        value["payload"] = payload;
        run_script(callback_script(l.callback, value));
    }
}

void WebWindow::emit_to_page(const std::string& event, const nlohmann::ordered_json& payload) {
    // Through the one queue, behind whatever answers and events are already on their way.
    std::weak_ptr<WebWindow> weak = weak_from_this();
    // The task owns copies of the event and payload but just a weak reference to the window: a
    // queued event neither prolongs the window's life nor reaches one that no longer exists.
    ui_.post([weak, event, payload] {
        if (auto w = weak.lock()) w->deliver_event(event, payload);
    });
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    auto keep = w->shared_from_this();  // the table lets go of us in gone()
    w->gone();
}

// A hook that returns true takes over the close, and the window stays. With no hook, a false
// answer or a caught exception the window is destroyed. The local reference is needed because that
// destruction can make the window's other owners let go of it.
void WebWindow::request_close() {
    if (!window_) return;
    auto keep = shared_from_this();
    bool taken = false;
    try {
        taken = hooks_.on_close_request && hooks_.on_close_request(*this);
    } catch (const std::exception& e) {
        lib::append_interface_log(std::string("[desktop] a window's close request failed: ") + e.what());
    }
    // window_ is tested again because the hook may have destroyed the window itself.
    if (!taken && window_) gtk_widget_destroy(window_);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // The window manager's close: the same path as the page's own close request.
    static_cast<WebWindow*>(self)->request_close();
    // TRUE keeps GTK from destroying the window on its own: request_close has either done that
    // already or left the window open at the hook's wish.
    return TRUE;
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    const char* how = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                           : "it was ended";
    // The hook decides what becomes of the window, which is not closed here. It may drop the
    // window, so a reference is held across the call.
    auto keep = w->shared_from_this();
    try {
        if (w->hooks_.on_web_process_gone) w->hooks_.on_web_process_gone(*w, how);
    } catch (const std::exception& e) {
        lib::append_interface_log(std::string("[desktop] the end of a web process could not be handled: ") + e.what());
    }
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WebWindow*>(self)->emit_to_page("korvat://focus", true);
    // FALSE lets GTK's own focus handling go on; TRUE would stop it.
    return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WebWindow*>(self)->emit_to_page("korvat://focus", false);
    return FALSE;
}

// Configure events also arrive when the window merely moves. Comparing with the last size filters
// those out: a move at 400 by 480 sends nothing, while a change to 500 by 480 sends {"width": 500,
// "height": 480}.
gboolean WebWindow::on_configure(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    const auto* configure = reinterpret_cast<const GdkEventConfigure*>(event);
    if (configure->width != w->last_width_ || configure->height != w->last_height_) {
        w->last_width_ = configure->width;
        w->last_height_ = configure->height;
        nlohmann::ordered_json size;
        size["width"] = configure->width;
        size["height"] = configure->height;
        w->emit_to_page("korvat://resize", size);
    }
    return FALSE;
}

// TRUE tells WebKit that the decision has been made here, FALSE leaves it to the default handling.
// The log line for a refused navigation carries the origin alone, without path or query.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The application opens its windows itself; a page never does.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_own_origin(uri)) return FALSE;
    // The view stays on the application's own pages: a page elsewhere would get the channel.
    lib::append_interface_log("[desktop] refused a navigation to a page of another origin (" + origin_text(uri) + ")");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Commit is the point at which the new document replaces the old one, so a navigation that was
// refused earlier leaves the listeners in place. After a reload the page has to listen anew.
void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has none of the old one's callbacks.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebWindow*>(self)->listeners_.clear();
}

// Handles alert and confirm; FALSE leaves the other kinds of dialog to WebKit. gtk_dialog_run
// spins a nested main loop, so the application goes on handling events while the page's script
// waits for the answer.
gboolean WebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    // The page's text is passed as an argument to "%s", not as the format itself, so a percent
    // sign in it is shown as it is.
    GtkWidget* box = gtk_message_dialog_new(
        GTK_WINDOW(w->window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(GTK_WINDOW(w->window_)));
    const int answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Closing the box without pressing OK gives another response code and counts as not confirmed.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, answer == GTK_RESPONSE_OK);
    return TRUE;
}

// The own-origin flag is worked out from the view's current address, not from anything in the
// message, so an origin that the text claims for itself does not change it. The hook receives the
// flag beside the raw text.
void WebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (!w->view_ || !w->hooks_.on_message) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;  // the page's script posts only texts
    g_autofree gchar* text = jsc_value_to_string(value);
    const std::string message = text ? text : "";
    // The hook may lead to the window being destroyed, for instance by a close command, so the
    // object is kept alive until the handler returns.
    auto keep = w->shared_from_this();
    // Nothing may unwind into the toolkit's C frames.
    try {
        w->hooks_.on_message(*w, message, is_own_origin(webkit_web_view_get_uri(w->view_)));
    } catch (const std::exception& e) {
        lib::append_interface_log(std::string("[desktop] a page's call failed: ") + e.what());
    }
}

}  // namespace desktop
