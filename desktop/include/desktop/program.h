// The desktop program: what the layer over GTK and WebKitGTK needs to know of the application
// (its identity, its pages, its commands and its set-up), and `run`, which builds the
// application from it and runs the event loop. The program `korvat` fills it from the built-in
// configuration; a test build fills it with a test page and test commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/asset_source.h"
#include "lib/app_context.h"
#include "lib/commands.h"
#include "lib/result.h"
#include "lib/tray_service.h"

namespace desktop {

// The running application as a test build drives it; everything here may be called from any
// thread.
class Control {
public:
    virtual ~Control() = default;
    virtual lib::AppContext& app() = 0;
    // Runs `task` on the user-interface thread, after everything posted before it.
    virtual void post(std::function<void()> task) = 0;
    // Runs a script in the page of the window `label`, after every answer and event queued
    // before it.
    virtual void evaluate(const std::string& label, const std::string& script) = 0;
};

// Waits of the layer, with their defaults; tests may shorten them.
struct Timings {
    // How long the end of the program waits for commands that still run before it leaves them.
    std::chrono::milliseconds command_grace{3000};
};

using InvokeHandler = std::function<bool(lib::Dispatcher& dispatcher, const std::string& name, nlohmann::json args,
                                         std::function<void(lib::CommandAnswer)> respond,
                                         const std::string& caller_window)>;

struct Program {
    std::string identifier;  // the application id on the session bus ("com.korvat.launcher")
    std::string version;
    std::string content_security_policy;
    std::string deep_link_scheme;  // "korvat"
    std::shared_ptr<const AssetSource> assets;
    // Whether the page of `window_label` may call the layer's own service command
    // ("plugin:window|hide"); `own_origin` says whether the page is of the application's origin.
    std::function<bool(std::string_view window_label, bool own_origin, std::string_view service_command)> is_permitted;
    // Runs first in every launch, also in one that hands over and ends.
    std::function<void()> before_start;
    // In the running instance, with a later launch's command line (the program path first) and
    // working folder.
    std::function<void(lib::AppContext&, const std::vector<std::string>&, const std::string&)> on_second_instance;
    // Once, on the user-interface thread, before any page is served; a failure ends the program.
    std::function<lib::Result<lib::Done>(lib::AppContext&)> setup;
    // The application's own commands: true when `name` is one of them (it then answers through
    // `respond`, from any thread); false and the layer answers "Command <name> not found".
    InvokeHandler invoke_handler;
    // The tray; the system's indicator when not given.
    std::function<std::unique_ptr<lib::TrayService>(Control&)> make_tray;
    // The application's ending step (entry::end_application for the launcher), run once on a
    // thread of the layer's own whichever way the program ends: lib::AppContext::exit (the
    // command quit, the tray's Quit, the end after an update), the last window closed (by the
    // window manager, plugin:window|close or close_main_window), a stop signal (SIGTERM,
    // SIGINT), a crash of a window's web process, or the event loop ending for any other
    // reason. After it the layer cancels and waits for the commands, and only then do the
    // windows, the tray and the loop go.
    std::function<void(lib::AppContext&)> on_ending;
    // After a successful set-up, on the user-interface thread (test builds take their hold here).
    std::function<void(Control&)> on_ready;
    Timings timings;
};

// The application's own origin, which every page it serves has.
inline constexpr std::string_view kOwnOrigin = "korvat-app://localhost";

// Builds and runs the application; answers the exit code that the process should end with. A
// second launch hands its command line to the running instance and answers 0 at once.
int run(Program program, int argc, char** argv);

}  // namespace desktop
