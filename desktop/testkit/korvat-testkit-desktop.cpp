// korvat-testkit-desktop: the program `korvat` with a test page in place of the asset set, for
// the desktop layer's tests and benchmarks. It prints one JSON line to standard output for each
// report of the page ({"report": {...}}) and for the tray ({"tray": ...}), and reads one JSON
// object a line on standard input:
//   {"page": SCRIPT}   runs SCRIPT in the main window's page (call, listen, order, forge);
//   {"tray": ID}       chooses the tray menu entry ID (the test tray only).
// Options: --real-tray (the system's indicator in place of the test tray), --embedded-assets
// (the program's own asset set in place of the test page). The application id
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
#include "test_page.h"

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
            }
        }
    } catch (...) {
        // The test's input ends with the test; nothing of it may end the program.
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool real_tray = false, embedded = false;
    std::vector<char*> command_line;  // the application's: without our options
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i > 0 && arg == "--real-tray") real_tray = true;
        else if (i > 0 && arg == "--embedded-assets") embedded = true;
        else command_line.push_back(argv[i]);
    }
    command_line.push_back(nullptr);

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
