/*
 * Picks and creates the cache folder, starting from the default and replacing it only when
 * Launcher.cfg can be read and names another one.
 */
#include "session/cache_folder.h"

#include "common/launcher_cfg.h"
#include "lib/helper_dir.h"
#include "lib/path_argument.h"
#include "lib/text.h"
#include "platform/file.h"

namespace session {

std::optional<nlohmann::json> parse_launcher_cfg(const std::string& text) {
    nlohmann::json value = common::read_launcher_cfg(text);
    if (!value.is_object()) return std::nullopt;
    return value;
}

lib::Result<std::filesystem::path> resolve_cache_dir(const lib::AppContext& app) {
    auto base = lib::helper_dir(app);
    if (!base) return lib::fail(base.error());
    std::filesystem::path folder = base.value() / "cache";
    std::string text;
    // An unreadable file, a text that is not an object or a value that is not a string leaves the
    // default in place without an error.
    if (platform::ReadRegularFile(base.value() / "Launcher.cfg", common::kMaxLauncherCfgBytes, text) == 0) {
        const auto cfg = parse_launcher_cfg(text);
        if (cfg && cfg->contains("CacheDirectory") && (*cfg)["CacheDirectory"].is_string()) {
            const std::string value = lib::trim_unicode_white((*cfg)["CacheDirectory"].get<std::string>());
            if (!value.empty() && value != "cache" && value != "./cache") {
                const std::filesystem::path named = lib::path_from_text(value);
                // A relative name is taken from the launcher folder, not from the working folder,
                // so "data/c" becomes "data/c" below base.
                folder = named.is_absolute() ? named : base.value() / named;
            }
        }
    }
    if (auto made = lib::create_folder(folder); !made) return lib::fail(made.error());
    return folder;
}

}  // namespace session
