#include <cstdio>
#include <memory>

#include "desktop/program.h"
#include "desktop_app.h"
#include "lib/interface_log.h"
#include "platform/thread.h"

namespace desktop {

namespace {

// The context is built on a thread of its own with a stack of this size, as large as the main
// thread's on Linux and larger than Windows gives a thread by default.
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

}  // namespace

int run(Program program, int argc, char** argv) {
    // Every launch, also one that is about to hand over and end.
    if (program.before_start) {
        try {
            program.before_start();
        } catch (const std::exception& e) {
            lib::append_interface_log(std::string("[desktop] the start-up clean-up failed: ") + e.what());
        }
    }
    std::vector<std::string> arguments(argv, argv + argc);
    std::unique_ptr<DesktopApp> app;
    auto build = [&] { app = std::make_unique<DesktopApp>(std::move(program), arguments); };
    if (!platform::RunOnThreadWithStack(kContextStack, build)) {
        // Refused a thread: the main thread's own stack is as large on this system.
        lib::append_interface_log("[desktop] no thread for the application context; built on the main thread");
        build();
    }
    if (!app) {
        std::fprintf(stderr, "korvat: the application context could not be built\n");
        return 1;
    }
    return app->run(argc, argv);
}

}  // namespace desktop
