#include "base/config.h"


#include "base/fingerprint.h"
#include "common/launcher_cfg.h"
#include "platform/file.h"
#include "base/launcher.h"
#include "base/log.h"
#include "base/options.h"
#include "base/text.h"
#include "base/command_line.h"

namespace Config {

const char* const DefaultText =
    "{\n    \"Port\": 4444,\n    \"Name\": \"\",\n    \"DefaultServer\": \"\",\n    \"ServerFingerprint\": \"\",\n"
    "    \"CacheDirectory\": \"./cache\"\n}";

namespace {

void ApplyPort(const nlohmann::json& value) {
    // 4444.0 counts as 4444; every whole number outside the range ends the run, however large:
    // the game would look for the launcher on the port asked for, never on the default.
    const double number = value.get<double>();
    if (!Core::IsLauncherPort(number))
        Core::RefuseSetting(Core::kPortOutOfRange,
                            "Launcher.cfg: Port " + value.dump() + " is not a port from 1 to 65534");
    Core::CurrentOptions().port = static_cast<std::int32_t>(number);
}

}  // namespace

std::optional<std::string> StringMember(const nlohmann::json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json Parse(const std::string& text) { return common::read_launcher_cfg(text); }

void Apply(const nlohmann::json& object) {
    Core::Options& options = Core::CurrentOptions();
    if (auto it = object.find("Port"); it != object.end() && it->is_number()) ApplyPort(*it);
    if (auto server = StringMember(object, "DefaultServer"); server && !server->empty()) {
        if (!Core::IsServerAddress(*server))
            Core::RefuseSetting(Core::kUnusableSetting, "Launcher.cfg: DefaultServer \"" + *server +
                                                            "\" is not host:port with a port from 1 to 65535");
        options.server = *server;
    }
    // A pin that cannot be read must never leave the join trusting the first certificate it
    // meets, so a fingerprint of another type is refused as well.
    if (auto it = object.find("ServerFingerprint"); it != object.end() && !it->is_null()) {
        const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        std::string normalised = it->is_string() ? Tls::ParseFingerprint(text) : std::string();
        if (normalised.empty() && !(it->is_string() && text.empty()))
            Core::RefuseSetting(Core::kUnusableSetting, "Launcher.cfg: ServerFingerprint " +
                                                            (it->is_string() ? "\"" + text + "\"" : text) +
                                                            " is not 64 hex characters (SHA-256)");
        if (!normalised.empty()) options.server_fingerprint = normalised;
    }
    if (auto cache = StringMember(object, "CacheDirectory"); cache && !cache->empty()) {
        Core::SetCacheFolder(Core::PathFromUtf8(*cache));
    }
    if (auto name = StringMember(object, "Name")) options.name = *name;
    if (auto it = object.find("Dev"); it != object.end() && it->is_boolean()) options.no_launch = it->get<bool>();
}

void Load(bool create, const std::filesystem::path& launcher_folder) {
    const std::filesystem::path file =
        launcher_folder.empty() ? std::filesystem::path("Launcher.cfg") : launcher_folder / "Launcher.cfg";
    Core::SetCacheFolder(LauncherDirectory() / "cache");
    platform::FileStatus status;
    // A link counts as there even when it leads nowhere: it is read, never written through.
    if (platform::StatPath(file, status, /*no_follow=*/true) == 0) {
        // What the link leads to, or the entry itself. A FIFO or a device would hold the run in
        // its open or its read for as long as nobody writes to it; a folder reads nothing.
        platform::FileStatus target;
        if (platform::StatPath(file, target) == 0 && !target.is_regular) {
            Log::Fatal("Launcher.cfg is not a regular file (" +
                       std::string(target.is_directory ? "a folder" : "a pipe, socket or device") +
                       "); delete it to start from the defaults");
        }
        std::string content;
        if (!platform::ReadWholeFile(file, content)) {
            Log::Fatal(
                "Launcher.cfg is there but cannot be read; check its permissions, or delete it to start from the "
                "defaults");
        }
        nlohmann::json value = Parse(content);
        if (value.is_discarded()) {
            Log::Fatal("Launcher.cfg is not valid JSON; fix it, or delete it to start from the defaults");
        }
        if (value.is_object()) Apply(value);
        else Log::Warn("Launcher.cfg is not a JSON object; using the defaults");
    } else if (create) {
        // Through a side file and a rename: a run cut off in the middle leaves no file, or a
        // whole one, never a truncated text that every later run would refuse.
        if (platform::WriteFileAtomically(file, DefaultText) != 0) {
            std::error_code ec;
            std::filesystem::path folder = launcher_folder.empty() ? std::filesystem::current_path(ec)
                                                                    : std::filesystem::absolute(launcher_folder, ec);
            if (ec) folder = launcher_folder;
            folder = folder.lexically_normal();
            if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
            Log::Fatal("Could not write Launcher.cfg in " + WideToUtf8Lenient(folder.u16string()) +
                       "; the launcher needs to be able to write there");
        }
    }
    Core::SetCacheFolder(Core::ResolveCacheFolder(Core::CacheFolder()));
}

}  // namespace Config
