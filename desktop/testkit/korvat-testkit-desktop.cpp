// korvat-testkit-desktop: the program `korvat` with a test page in place of the asset set, for
// the desktop layer's tests and benchmarks. It prints one JSON line to standard output for each
// report of the page ({"report": {...}}) and for the tray ({"tray": ...}), and reads one JSON
// object a line on standard input:
//   {"page": SCRIPT}   runs SCRIPT in the main window's page (call, listen, order, forge);
//   {"tray": ID}       chooses the tray menu entry ID (the test tray only);
//   {"close": LABEL}   closes the window LABEL as the window manager's close button does (a
//                      delete event);
//   {"toplevels": 1}   prints {"toplevels": [{title, visible, dialog, owner, text}...]}, every
//                      toplevel window of the toolkit;
//   {"answer": "yes"|"no"}  answers every question dialog that is shown.
// Options: --real-tray (the system's indicator in place of the test tray), --embedded-assets
// (the program's own asset set in place of the test page), and the shell's test seams as
// korvat-testkit-shell takes them (--directory-url, --cacert, --data-dir, --timing, ...:
// testkit/shell_seams/shell_seams.h). The application id
// gets the suffix "." + KORVAT_APP_ID_SUFFIX when that variable is set, so that tests run side
// by side; the program `korvat` takes no such variable.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_program.h"
#include "desktop/program.h"
#include "embedded_assets.h"
#include "lib/commands.h"
#include "platform/known_folders.h"
#include "shell_seams.h"
#include "test_page.h"
#include "web_window.h"

namespace {

std::mutex g_out_mutex;

void print_line(const nlohmann::json& line) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

lib::CommandAnswer report_command(lib::Invocation& call) {
    print_line({{"report", call.args()}});
    return nlohmann::ordered_json(nullptr);
}

// Emits the event named {event} from the command's own thread and answers at once after it.
lib::CommandAnswer emit_then_answer_command(lib::Invocation& call) {
    (void)call.app().emit(call.text("event"), nlohmann::ordered_json::object());
    return nlohmann::ordered_json("answer");
}

const lib::CommandRegistration kReport{"testkit_report", lib::CommandKind::Sync, &report_command};
const lib::CommandRegistration kEmitThenAnswer{"testkit_emit_then_answer", lib::CommandKind::Async,
                                               &emit_then_answer_command};

// The tray as the test sees it: what set-up built, and the entries it chooses.
class TestTray final : public lib::TrayService {
public:
    class Item final : public lib::TrayMenuItem {
    public:
        Item(std::string id, std::string text) : id_(std::move(id)), text_(std::move(text)) {}
        std::string id() const override { return id_; }
        lib::Result<lib::Done> set_text(const std::string& text) override {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ = text;
            return lib::Done{};
        }
        std::string text() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return text_;
        }

    private:
        std::string id_;
        mutable std::mutex mutex_;
        std::string text_;
    };
    class Icon final : public lib::TrayIcon {
    public:
        lib::Result<lib::Done> set_tooltip(const std::string&) override { return lib::Done{}; }
    };

    lib::Result<std::shared_ptr<lib::TrayMenuItem>> create_item(const std::string& id, const std::string& text) override {
        return std::shared_ptr<lib::TrayMenuItem>(std::make_shared<Item>(id, text));
    }
    lib::Result<std::shared_ptr<lib::TrayIcon>> build_icon(lib::TrayIconSettings settings) override {
        nlohmann::json menu = nlohmann::json::array();
        for (const auto& entry : settings.menu) {
            if (!entry.item) menu.push_back(nullptr);
            else menu.push_back({entry.item->id(), static_cast<Item*>(entry.item.get())->text()});
        }
        print_line({{"tray", {{"id", settings.id}, {"tooltip", settings.tooltip}, {"menu", menu}}}});
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = std::move(settings);
        icon_ = std::make_shared<Icon>();
        return std::shared_ptr<lib::TrayIcon>(icon_);
    }
    std::shared_ptr<lib::TrayIcon> find_icon(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return icon_ && settings_.id == id ? icon_ : nullptr;
    }
    // On the UI thread, as the toolkit would call it.
    void choose(const std::string& id) {
        std::function<void(const std::string&)> on_menu;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            on_menu = settings_.on_menu;
        }
        if (on_menu) on_menu(id);
    }

private:
    std::mutex mutex_;
    lib::TrayIconSettings settings_;
    std::shared_ptr<lib::TrayIcon> icon_;
};

std::atomic<TestTray*> g_tray{nullptr};

// What the window manager's close button does: a delete event to the window, which is
// destroyed unless a handler takes the event.
void close_as_window_manager(desktop::Control& control, const std::string& label) {
    lib::WindowTable* windows = control.app().windows();
    auto window = windows ? std::dynamic_pointer_cast<desktop::WebWindow>(windows->find(label)) : nullptr;
    if (!window || !window->alive()) return;
    GtkWidget* widget = window->gtk_window();
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    if (GdkWindow* surface = gtk_widget_get_window(widget)) event->any.window = GDK_WINDOW(g_object_ref(surface));
    event->any.send_event = TRUE;
    if (!gtk_widget_event(widget, event)) gtk_widget_destroy(widget);
    gdk_event_free(event);
}

void print_toplevels() {
    nlohmann::json out = nlohmann::json::array();
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        GtkWindow* window = GTK_WINDOW(it->data);
        const char* title = gtk_window_get_title(window);
        nlohmann::json entry = {{"title", title ? title : ""},
                                {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))},
                                {"dialog", static_cast<bool>(GTK_IS_MESSAGE_DIALOG(window))},
                                {"owner", gtk_window_get_transient_for(window) != nullptr}};
        if (GTK_IS_MESSAGE_DIALOG(window)) {
            g_autofree gchar* text = nullptr;
            g_object_get(window, "text", &text, nullptr);
            entry["text"] = text ? text : "";
        }
        out.push_back(std::move(entry));
    }
    g_list_free(all);
    print_line({{"toplevels", out}});
}

void answer_questions(bool yes) {
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next)
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            gtk_dialog_response(GTK_DIALOG(it->data), yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
    g_list_free(all);
}

void read_commands(desktop::Control& control) {
    try {
        std::string line;
        while (std::getline(std::cin, line)) {
            nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
            if (!command.is_object()) continue;
            if (auto page = command.find("page"); page != command.end() && page->is_string()) {
                control.evaluate("main", page->get<std::string>());
            } else if (auto tray = command.find("tray"); tray != command.end() && tray->is_string()) {
                const std::string id = tray->get<std::string>();
                control.post([id] {
                    if (auto* t = g_tray.load()) t->choose(id);
                });
            } else if (auto close = command.find("close"); close != command.end() && close->is_string()) {
                const std::string label = close->get<std::string>();
                control.post([&control, label] { close_as_window_manager(control, label); });
            } else if (command.contains("toplevels")) {
                control.post([] { print_toplevels(); });
            } else if (auto answer = command.find("answer"); answer != command.end() && answer->is_string()) {
                const bool yes = *answer == "yes";
                control.post([yes] { answer_questions(yes); });
            }
        }
    } catch (...) {
        // The test's input ends with the test; nothing of it may end the program.
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool real_tray = false, embedded = false;
    testkit::ShellSeams seams;
    seams.program = "korvat-testkit-desktop";
    seams.print = [](const nlohmann::ordered_json& line) { print_line(nlohmann::json::parse(line.dump())); };
    std::vector<char*> command_line;  // the application's: without our options
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i > 0 && arg == "--real-tray") real_tray = true;
        else if (i > 0 && arg == "--embedded-assets") embedded = true;
        else if (i > 0 && testkit::take_shell_seam(seams, i, argc, argv)) continue;
        else command_line.push_back(argv[i]);
    }
    command_line.push_back(nullptr);
    testkit::apply_shell_seams(seams);
    // The window's application finds its local data folder as the system's known folder: with
    // --data-dir it is that folder too, so that the shell and the window agree on it.
    if (!seams.data_dir.empty()) platform::SetEnvironment("XDG_DATA_HOME", seams.data_dir.string());

    desktop::Program program =
        desktop::app_program(embedded ? desktop::embedded_assets() : desktop::testkit::test_pages());
    if (auto suffix = platform::GetEnvironment("KORVAT_APP_ID_SUFFIX"); suffix && !suffix->empty())
        program.identifier += "." + *suffix;
    if (!real_tray) {
        program.make_tray = [](desktop::Control&) -> std::unique_ptr<lib::TrayService> {
            auto tray = std::make_unique<TestTray>();
            g_tray.store(tray.get());
            return tray;
        };
    }
    // The test commands are the test build's own: they reach the registry, not the shell's table.
    auto shell_handler = program.invoke_handler;
    program.invoke_handler = [shell_handler](lib::Dispatcher& dispatcher, const std::string& name, nlohmann::json args,
                                             std::function<void(lib::CommandAnswer)> respond,
                                             const std::string& caller) {
        if (name.rfind("testkit_", 0) == 0) {
            dispatcher.invoke(name, std::move(args), std::move(respond), caller);
            return true;
        }
        return shell_handler(dispatcher, name, std::move(args), std::move(respond), caller);
    };
    program.on_ready = [](desktop::Control& control) {
        print_line({{"ready", true}});
        std::thread(read_commands, std::ref(control)).detach();
    };
    return desktop::run(std::move(program), static_cast<int>(command_line.size()) - 1, command_line.data());
}
