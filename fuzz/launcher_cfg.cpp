// The Launcher.cfg reader: any text either parses (comments allowed) or is refused, and what an
// object applies always leaves a usable port and never throws.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/config.h"
#include "base/launcher.h"
#include "base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The Warn lines of rejected values would be appended to logs/launcher.log of the launcher
    // folder; a folder under /dev/null cannot hold one, so the lines go nowhere.
    static const bool quiet = [] {
        LauncherDirectory(std::filesystem::path("/dev/null/launcher"));
        return true;
    }();
    (void)quiet;
    Core::ResetOptions();
    const nlohmann::json value = Config::Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (value.is_object()) Config::Apply(value);
    const Core::Options& options = Core::CurrentOptions();
    if (options.port < 1 || options.port > 65534) __builtin_trap();
    if (!options.server.empty() && options.server.find(':') == std::string::npos) __builtin_trap();
    if (!options.server_fingerprint.empty() && options.server_fingerprint.size() != 64) __builtin_trap();
    return 0;
}
