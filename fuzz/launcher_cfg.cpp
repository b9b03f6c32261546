// The Launcher.cfg reader: any text either parses (comments allowed) or is refused, and what an
// object applies either leaves a usable port, server and fingerprint or ends the run with 64 or
// 1; nothing else leaves it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/config.h"
#include "base/launcher.h"
#include "base/options.h"
#include "base/command_line.h"
#include "base/end.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The Warn lines of rejected values would be appended to logs/launcher.log of the launcher
    // folder; a folder under /dev/null cannot hold one, so the lines go nowhere.
    static const bool quiet = [] {
        LauncherDirectory(std::filesystem::path("/dev/null/launcher"));
        return true;
    }();
    (void)quiet;
    Core::ResetOptions();
    Core::ResetEndState();
    const nlohmann::json value = Config::Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (value.is_object()) {
        try {
            Config::Apply(value);
        } catch (const SessionFinishedException& e) {
            // A value the run cannot use ends it, with the port's code or the general one.
            if ((e.code() != 64 && e.code() != 1) || Core::ExitCode() != e.code()) __builtin_trap();
            return 0;
        }
    }
    if (Core::HasEnded()) __builtin_trap();
    const Core::Options& options = Core::CurrentOptions();
    if (options.port < 1 || options.port > 65534) __builtin_trap();
    if (!options.server.empty() && !Core::IsServerAddress(options.server)) __builtin_trap();
    if (!options.server_fingerprint.empty() && options.server_fingerprint.size() != 64) __builtin_trap();
    return 0;
}
