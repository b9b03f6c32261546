/*
 * Sets one member of Launcher.cfg and keeps the others: the file is read as JSON, changed in
 * memory, written whole to a side file and moved over the original. A failure before the move
 * leaves Launcher.cfg as it was and comes back as an error text.
 */
#include "content/launcher_cfg_write.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/text.h"
#include "platform/file.h"
#include "session/cache_folder.h"

namespace content {
namespace {

std::string error_text(int number) { return std::generic_category().message(number); }

// A missing or blank file counts as empty settings, so the first store can create it. Other
// trouble is an error, so that settings which cannot be read are not overwritten.
lib::Result<nlohmann::json> read_settings(const std::filesystem::path& file) {
    platform::FileStatus status;
    const int missing = platform::StatPath(file, status);
    if (missing == ENOENT) return nlohmann::json::object();
    if (missing != 0) return lib::fail("could not read " + file.string() + ": " + platform::SystemErrorText(missing));
    if (!status.is_regular) return lib::fail("could not read " + file.string() + ": not a regular file");
    std::string text;
    int error = 0;
    if (!platform::ReadWholeFile(file, text, &error))
        return lib::fail("could not read " + file.string() + ": " + platform::SystemErrorText(error));
    if (lib::is_blank(text)) return nlohmann::json::object();
    auto settings = session::parse_launcher_cfg(text);
    if (!settings) return lib::fail("could not read " + file.string() + ": not one JSON object");
    return *settings;
}

lib::Result<lib::Done> write_whole(const std::filesystem::path& file, const std::string& text) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return lib::fail("could not write " + file.string() + ": " + error_text(errno));
    // Buffered bytes can still fail to reach the file after fwrite, so the flush counts as part of
    // the write.
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    // Taken before fclose, which may change errno; the file is closed even after a failed write.
    const int write_error = errno;
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) return lib::fail("could not write " + file.string() + ": " + error_text(write_error));
    return lib::Done{};
}

}  // namespace

lib::Result<lib::Done> store_cache_directory(const std::filesystem::path& helper_dir, const std::string& value) {
    const auto file = helper_dir / "Launcher.cfg";
    auto settings = read_settings(file);
    if (!settings) return lib::fail(settings.error());
    nlohmann::json members = std::move(settings.value());
    members["CacheDirectory"] = value;
    const auto side = helper_dir / "Launcher.cfg.part";
    // With replace, bytes that are not UTF-8 become U+FFFD, where the default handler would throw.
    // Members come out sorted by name, not in the file's earlier order.
    if (auto written = write_whole(side, members.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)); !written)
        return written;
    if (const int moved = platform::ReplaceFile(side, file); moved != 0)
        return lib::fail("could not update " + file.string() + ": " + platform::SystemErrorText(moved));
    return lib::Done{};
}

}  // namespace content
