#include "desktop_app.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <glib-unix.h>

#include "indicator_tray.h"
#include "lib/interface_log.h"
#include "platform/known_folders.h"
#include "session/running.h"

namespace desktop {

namespace {

std::vector<std::string> after_program(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return {};
    return {arguments.begin() + 1, arguments.end()};
}

}  // namespace

DesktopApp::DesktopApp(Program program, const std::vector<std::string>& arguments)
    : program_(std::move(program)),
      deep_links_(program_.deep_link_scheme, after_program(arguments)),
      scheme_(program_.assets, program_.content_security_policy),
      dispatcher_(std::make_unique<lib::Dispatcher>(*this)),
      channel_(*this, program_, ui_, *dispatcher_) {}

DesktopApp::~DesktopApp() {
    // run() has ended everything that ran; only the toolkit's objects are left to let go of.
    if (ender_.joinable()) ender_.join();
    windows_.reset();
    tray_.reset();
    if (application_) g_object_unref(application_);
}

lib::Result<std::filesystem::path> DesktopApp::local_data_dir() const {
    std::filesystem::path folder;
    if (!platform::GetKnownFolder(platform::KnownFolder::LocalAppData, folder))
        return lib::fail("cannot locate the local data folder: no home folder");
    return folder;
}

bool DesktopApp::session_running() const {
    auto running = const_cast<lib::ManagedState&>(managed_).get<session::Running>();
    return running && session::is_running(*running);
}

lib::Result<lib::Done> DesktopApp::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    // Queued, never waited for: the emitting thread may be the UI thread itself or a command
    // that the UI thread does not wait on.
    ui_.post([this, event, payload] {
        if (!windows_) return;
        for (auto& w : windows_->all()) w->deliver_event(event, payload);
    });
    return lib::Done{};
}

void DesktopApp::evaluate(const std::string& label, const std::string& script) {
    ui_.post([this, label, script] {
        if (!windows_) return;
        if (auto w = windows_->find_web(label)) w->run_script(script);
    });
}

void DesktopApp::exit(int code) { begin_ending(code); }

void DesktopApp::begin_ending(int code) {
    // No thread may wait on a player any more: every open question is taken back.
    questions_.end();
    {
        std::lock_guard<std::mutex> lock(exit_mutex_);
        if (!exit_code_) exit_code_ = code;
        if (ending_started_) return;
        ending_started_ = true;
        try {
            ender_ = std::thread([this] { ending(); });
            return;
        } catch (const std::system_error&) {
            // No thread: the ending runs here, without the lock.
        }
    }
    lib::append_interface_log("[desktop] no thread for the application's end; it runs on the caller's");
    ending();
}

void DesktopApp::ending() {
    try {
        if (program_.on_ending) program_.on_ending(*this);
    } catch (const std::exception& e) {
        lib::append_interface_log(std::string("[desktop] the application's ending step failed: ") + e.what());
    } catch (...) {
        lib::append_interface_log("[desktop] the application's ending step failed");
    }
    dispatcher_->stop_all();
    (void)dispatcher_->wait_idle_for(program_.timings.command_grace);
    channel_.end();
    // Behind whatever the ending queued for the pages (the session's exit) comes the end.
    ui_.post([this] { quit_now(); });
}

void DesktopApp::quit_now() {
    if (windows_)
        for (auto& w : windows_->all()) (void)w->destroy();
    if (application_) g_application_quit(G_APPLICATION(application_));
}

void DesktopApp::on_startup(GApplication*, gpointer self) {
    // Only the primary instance starts up; a second launch hands over without it.
    auto* app = static_cast<DesktopApp*>(self);
    app->primary_ = true;
    app->ui_.open();
    WindowHooks hooks;
    hooks.on_message = [app](WebWindow& caller, const std::string& text, bool own_origin) {
        app->channel_.on_message(caller, text, own_origin);
    };
    // The last window's close ends the application through its ending step; the window goes
    // out of sight at once and is destroyed with the others at the end.
    hooks.on_close_request = [app](WebWindow& window) {
        if (app->windows_ && app->windows_->all().size() > 1) return false;
        gtk_widget_hide(window.gtk_window());
        app->begin_ending(0);
        return true;
    };
    // Without its web process a window has no page and no bridge: the program ends, and says why.
    hooks.on_web_process_gone = [app](WebWindow& window, const std::string& reason) {
        lib::append_interface_log("[desktop] the web process of the window " + window.label() + " ended (" + reason +
                                  "); the application ends");
        std::fprintf(stderr, "korvat: the web process of the window %s ended (%s)\n", window.label().c_str(),
                     reason.c_str());
        app->begin_ending(1);
    };
    app->windows_ = std::make_unique<WindowTable>(app->ui_, app->scheme_, app->application_, std::move(hooks));
    app->channel_.set_windows(app->windows_.get());
    app->tray_ = app->program_.make_tray ? app->program_.make_tray(*app) : make_indicator_tray(app->ui_);
    // Through the main loop's own signal source: nothing is blocked, so the web view's helper
    // processes start with the signals as they should be.
    g_unix_signal_add(SIGTERM, &DesktopApp::on_stop_signal, app);
    g_unix_signal_add(SIGINT, &DesktopApp::on_stop_signal, app);
    app->note_session_bus();
}

void DesktopApp::note_session_bus() {
    // The one-instance rule lives on the session bus: without one, every launch is a first one.
    if (g_application_get_dbus_connection(G_APPLICATION(application_))) return;
    lib::append_interface_log(
        "[desktop] Warn: there is no session bus; single instance needs the session bus, so a later launch starts "
        "an instance of its own");
}

gboolean DesktopApp::on_stop_signal(gpointer self) {
    // The ending runs on a thread of its own: stopping a session takes a while.
    static_cast<DesktopApp*>(self)->begin_ending(0);
    return G_SOURCE_CONTINUE;
}

void DesktopApp::first_launch() {
    // Set-up runs on the UI thread before the loop serves any page; the hold keeps the
    // application up while set-up has not yet made its window.
    g_application_hold(G_APPLICATION(application_));
    lib::Result<lib::Done> result = lib::Done{};
    try {
        result = program_.setup ? program_.setup(*this) : lib::Result<lib::Done>(lib::Done{});
    } catch (const std::exception& e) {
        result = lib::fail(std::string("set-up failed: ") + e.what());
    }
    if (!result) {
        std::fprintf(stderr, "korvat: the application could not start: %s\n", result.error().c_str());
        lib::append_interface_log("[desktop] the application could not start: " + result.error());
        exit(1);
    } else if (program_.on_ready) {
        program_.on_ready(*this);
    }
    g_application_release(G_APPLICATION(application_));
}

int DesktopApp::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    auto* app = static_cast<DesktopApp*>(self);
    try {
        if (!app->set_up_) {
            app->set_up_ = true;  // the primary's own command line, already in deep_links_
            app->first_launch();
            return 0;
        }
        int argc = 0;
        g_auto(GStrv) argv = g_application_command_line_get_arguments(command_line, &argc);
        const std::vector<std::string> arguments(argv, argv + argc);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        if (app->program_.on_second_instance) app->program_.on_second_instance(*app, arguments, cwd ? cwd : "");
    } catch (const std::exception& e) {
        lib::append_interface_log(std::string("[desktop] a later launch's command line failed: ") + e.what());
    }
    return 0;  // the later launch ends with this code
}

void DesktopApp::finish_commands() {
    dispatcher_->stop_all();
    if (dispatcher_->wait_idle_for(program_.timings.command_grace)) return;
    // A command that does not heed its stop must not keep the process: the rest of the program
    // is gone, so it ends here without running destructors under the command's feet.
    lib::append_interface_log("[desktop] commands still ran at the end; the process ends without them");
    std::fflush(nullptr);
    int code = 0;
    {
        std::lock_guard<std::mutex> lock(exit_mutex_);
        code = exit_code_.value_or(0);
    }
    std::_Exit(code);
}

int DesktopApp::run(int argc, char** argv) {
    if (!g_application_id_is_valid(program_.identifier.c_str())) {
        std::fprintf(stderr, "korvat: %s is no application id\n", program_.identifier.c_str());
        return 1;
    }
    application_ = gtk_application_new(program_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(application_, "startup", G_CALLBACK(&DesktopApp::on_startup), this);
    g_signal_connect(application_, "command-line", G_CALLBACK(&DesktopApp::on_command_line), this);
    const int status = g_application_run(G_APPLICATION(application_), argc, argv);
    ui_.close();
    if (!primary_) return status;  // a later launch: the running instance's answer
    // The loop has ended, whichever way (the ending's own quit, the last window destroyed by
    // close_main_window, the toolkit's own end): the ending step has run or runs now, and runs
    // once more for whatever started meanwhile, before anything of the application goes.
    std::thread ender;
    {
        std::lock_guard<std::mutex> lock(exit_mutex_);
        if (!exit_code_) exit_code_ = status;
        ending_started_ = true;
        ender = std::move(ender_);
    }
    questions_.end();
    if (ender.joinable()) ender.join();
    try {
        if (program_.on_ending) program_.on_ending(*this);
    } catch (...) {
        lib::append_interface_log("[desktop] the application's ending step failed after the loop");
    }
    channel_.end();
    finish_commands();
    std::lock_guard<std::mutex> lock(exit_mutex_);
    return exit_code_.value_or(status);
}

}  // namespace desktop
