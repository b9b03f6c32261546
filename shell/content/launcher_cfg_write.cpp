/*
 * Changes the CacheDirectory member of Launcher.cfg and carries the other members over.
 * store_cache_directory reads the object through read_settings, sets the member, writes the result
 * to a side file in the same folder and moves that over the old file. A failed read, parse or
 * write ends the change before the old file is touched.
 */
#include "content/launcher_cfg_write.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/launcher_cfg.h"
#include "lib/text.h"
#include "platform/file.h"
#include "platform/output_file.h"
#include "session/cache_folder.h"

namespace content {
namespace {

lib::Result<nlohmann::json> read_settings(const std::filesystem::path& file) {
    platform::FileStatus status;
    const int missing = platform::StatPath(file, status);
    // Only a file that does not exist counts as empty settings. Treating other failures so would
    // let the caller replace existing settings with a single member.
    if (missing == ENOENT) return nlohmann::json::object();
    if (missing != 0) return lib::fail("could not read " + file.string() + ": " + platform::SystemErrorText(missing));
    if (!status.is_regular) return lib::fail("could not read " + file.string() + ": not a regular file");
    std::string text;
    if (const int error = platform::ReadRegularFile(file, common::kMaxLauncherCfgBytes, text); error != 0)
        return lib::fail("could not read " + file.string() + ": " + platform::SystemErrorText(error));
    if (lib::is_blank(text)) return nlohmann::json::object();
    auto settings = session::parse_launcher_cfg(text);
    if (!settings) return lib::fail("could not read " + file.string() + ": not one JSON object");
    return *settings;
}

}  // namespace

lib::Result<lib::Done> store_cache_directory(const std::filesystem::path& helper_dir, const std::string& value) {
    const auto file = helper_dir / "Launcher.cfg";
    auto settings = read_settings(file);
    if (!settings) return lib::fail(settings.error());
    nlohmann::json members = std::move(settings.value());
    members["CacheDirectory"] = value;
    const auto side = helper_dir / "Launcher.cfg.part";
    // Indented by two blanks. Invalid UTF-8 is written as the replacement character; the default
    // handler would throw.
    const std::string text = members.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // The side file is written and moved in two steps, so that the answer names the step that
    // failed: the side file that could not be written, or the settings file not replaced.
    platform::OutputFile out;
    int failed = out.Open(side, /*append=*/false);
    if (failed == 0) failed = out.Write(text);
    // Synced before the move, so that the settings name is not given to contents still waiting to
    // be written out.
    if (failed == 0) failed = out.Sync();
    out.Close();
    if (failed != 0) {
        platform::RemoveFile(side);
        return lib::fail("could not write " + side.string() + ": " + platform::SystemErrorText(failed));
    }
    if (const int moved = platform::ReplaceFile(side, file); moved != 0)
        return lib::fail("could not update " + file.string() + ": " + platform::SystemErrorText(moved));
    return lib::Done{};
}

}  // namespace content
