#include "runtime/core_main.h"

#include <chrono>
#include <thread>

#include "runtime/end.h"
#include "runtime/launcher.h"
#include "runtime/log.h"
#include "runtime/options.h"
#include "runtime/text.h"

namespace Core {

int Main(int argc, char** argv) {
    try {
        ResetOptions();
        LauncherDirectory(std::filesystem::path(argc > 0 && argv[0] ? argv[0] : ""));
        Log::Open();
        // The command channel serves the rest of the run once it exists; until then the run
        // waits here until it ends.
        while (!HasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ExitCode();
    } catch (const SessionFinishedException& e) {
        return e.code();
    } catch (const std::exception& e) {
        Log::Error(std::string("The launcher stopped on an error: ") + e.what());
        return 1;
    }
}

}  // namespace Core
