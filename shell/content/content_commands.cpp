// The launcher folder, cache and content commands: helper_info, cache_dir, content_list,
// content_delete, set_cache_dir and open_folder.
#include "content/cache_listing.h"
#include "content/launcher_cfg_write.h"
#include "lib/commands.h"
#include "lib/helper_dir.h"
#include "lib/path_argument.h"
#include "lib/text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "session/cache_folder.h"

namespace content {
namespace {

using lib::path_text;
std::filesystem::path path_from(const std::string& text) { return lib::path_from_text(text); }

// The failure carries the message itself as a JSON string, not an object with members.
lib::CommandAnswer error(const std::string& text) { return lib::fail(nlohmann::json(text)); }

// The ordered JSON type keeps the members in the order they are set here.
lib::CommandAnswer helper_info_command(lib::Invocation& call) {
    auto helper = lib::helper_dir(call.app());
    if (!helper) return error(helper.error());
    nlohmann::ordered_json info;
    info["program"] = "Korvat Core (In-Process Monolith)";
    info["lead"] = nlohmann::ordered_json::array();
    info["data_dir"] = path_text(helper.value());
    info["version"] = "Korvat Core v" + std::string(lib::build_version()) + " (Embedded)";
    return info;
}

lib::CommandAnswer cache_dir_command(lib::Invocation& call) {
    auto cache = session::resolve_cache_dir(call.app());
    if (!cache) return error(cache.error());
    return nlohmann::ordered_json(path_text(cache.value()));
}

// Only a cache folder that cannot be resolved is an error. One that cannot be listed gives an
// empty list, because list_cache reports no failure; its largest-first order is kept.
lib::CommandAnswer content_list_command(lib::Invocation& call) {
    auto cache = session::resolve_cache_dir(call.app());
    if (!cache) return error(cache.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : list_cache(cache.value())) {
        nlohmann::ordered_json item;
        item["file"] = entry.file;
        item["name"] = entry.name;
        item["bytes"] = entry.bytes;
        // Taken from the file's last write time: one second after the start of 1970 gives 1000,
        // and a time before 1970 gives null.
        item["downloaded_at"] = entry.downloaded_at ? nlohmann::ordered_json(*entry.downloaded_at) : nullptr;
        list.push_back(std::move(item));
    }
    return list;
}

// The name is judged first as text, then by what it refers to on disk, and only then is the file
// removed. Each step relies on the one before it.
lib::CommandAnswer content_delete_command(lib::Invocation& call) {
    const std::string file = call.text("file");
    if (auto checked = lib::check_path_argument(file); !checked) return error(checked.error());
    auto cache = session::resolve_cache_dir(call.app());
    if (!cache) return error(cache.error());
    // Must come before the join below: an absolute right-hand path would replace the cache folder,
    // and ".." would climb out of it. "../Launcher.cfg" is refused for its slash.
    if (!is_bare_file_name(file) || is_reserved_name(file)) return error(file + " is not a cached content file");
    const auto path = cache.value() / path_from(file);
    platform::FileStatus status;
    // The same filter as in list_cache, so a link or folder the listing passes over cannot be
    // deleted by naming it either.
    if (platform::StatPath(path, status, /*no_follow=*/true) != 0 || !status.is_regular || status.is_symlink)
        return error(file + " is no longer in the cache");
    // Another name of a reserved file (a Windows short name, a hard link) is the file itself.
    for (const char* reserved : {"known_servers.json", "pending_delete.json"}) {
        platform::FileStatus kept;
        // Device and inode must both match, since an inode number is unique only within one
        // device. A reserved file that does not exist fails the status call and is passed over.
        if (platform::StatPath(cache.value() / reserved, kept, /*no_follow=*/true) == 0 && kept.device == status.device &&
            kept.inode == status.inode)
            return error(file + " is not a cached content file");
    }
    if (const int removed = platform::RemoveFile(path); removed != 0)
        return error("could not remove " + file + ": " + platform::SystemErrorText(removed));
    // A default-made JSON value is null: success with nothing to report.
    return nlohmann::ordered_json();
}

// A missing or blank "path" goes back to the default cache folder. The answer is the full path of
// the folder, which for the default differs from the text stored.
lib::CommandAnswer set_cache_dir_command(lib::Invocation& call) {
    const auto given = call.optional_text("path");
    // White space around the path (a tab pasted with it) is trimmed first; a control character
    // left after that is refused.
    const std::string trimmed = given ? lib::trim_unicode_white(*given) : std::string();
    if (auto checked = lib::check_path_argument(trimmed); !checked) return error(checked.error());
    auto helper = lib::helper_dir(call.app());
    if (!helper) return error(helper.error());
    // The default is stored in relative form, while the folder made and returned is the full one
    // under the helper folder.
    std::string stored = "./cache";
    std::filesystem::path folder = helper.value() / "cache";
    if (!trimmed.empty()) {
        stored = trimmed;
        // Drops the Windows long-path prefix of four characters, so "\\?\C:\mods" is stored as
        // "C:\mods". The prefix alone leaves an empty path, which the absolute check then refuses.
        if (stored.size() > 3 && stored.compare(0, 4, "\\\\?\\") == 0) stored.erase(0, 4);
        folder = path_from(stored);
        if (!folder.is_absolute()) return error("Cache path must be an absolute directory");
    }
    // The folder is made before the setting is written, so a folder that cannot be made leaves the
    // stored setting as it was.
    if (auto made = lib::create_folder(folder); !made) return error(made.error());
    if (auto written = store_cache_directory(helper.value(), stored); !written) return error(written.error());
    return nlohmann::ordered_json(path_text(folder));
}

lib::CommandAnswer open_folder_command(lib::Invocation& call) {
    const std::string text = call.text("path");
    if (auto checked = lib::check_path_argument(text); !checked) return error(checked.error());
    const auto path = path_from(text);
    platform::FileStatus status;
    // Only a real folder is opened. A link, or a path whose kind cannot be read, is refused:
    // handing it to the desktop's default handler could open or run a file.
    if (platform::StatPath(path, status, /*no_follow=*/true) != 0 || !status.is_directory || status.is_symlink)
        return error(text + " is not a folder");
    std::error_code ec;
    // A relative path is completed from the current directory, so the desktop is handed a full
    // one. The error_code form reports failure without throwing.
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return error(text + " is not a folder");
    const int opened = platform::OpenUrl(path_text(absolute), [&call] { return call.stop().stop_requested(); });
    // Results above 32 mean success, as with ShellExecute on Windows.
    if (opened <= 32) return error("could not open " + text + ": the desktop refused it (" + std::to_string(opened) + ")");
    return nlohmann::ordered_json();
}

// Each entry ties a command name to its function and kind; helper_info is the one Async command
// here.
const lib::CommandRegistration kHelperInfo{"helper_info", lib::CommandKind::Async, &helper_info_command};
const lib::CommandRegistration kCacheDir{"cache_dir", lib::CommandKind::Sync, &cache_dir_command};
const lib::CommandRegistration kList{"content_list", lib::CommandKind::Sync, &content_list_command};
const lib::CommandRegistration kDelete{"content_delete", lib::CommandKind::Sync, &content_delete_command};
const lib::CommandRegistration kSetCache{"set_cache_dir", lib::CommandKind::Sync, &set_cache_dir_command};
const lib::CommandRegistration kOpen{"open_folder", lib::CommandKind::Sync, &open_folder_command};

}  // namespace
}  // namespace content
