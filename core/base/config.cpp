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

namespace {

// The JSON type of a value as a Warn line names it.
std::string TypeWithArticle(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::boolean: return "a boolean";
        default: return "a number";
    }
}

}  // namespace

void Apply(const nlohmann::json& object, const std::set<std::string>& overridden) {
    Core::Options& options = Core::CurrentOptions();
    // A member of another type than its own keeps what the layer below gave, with a line: a
    // quoted "5000" would otherwise run on 4444 without a word, where the game does not look.
    // A member the command line replaces is not looked at: its value would never be used.
    auto member = [&](const char* key, bool (nlohmann::json::*is_type)() const noexcept, const char* type,
                      const std::string& kept) -> const nlohmann::json* {
        auto it = object.find(key);
        if (it == object.end() || overridden.count(key)) return nullptr;
        if (((*it).*is_type)()) return &*it;
        Log::Warn(std::string("Launcher.cfg: ") + key + " is " + TypeWithArticle(*it) + ", not " + type + "; " + kept);
        return nullptr;
    };
    if (auto port = member("Port", &nlohmann::json::is_number, "a number",
                           "keeping " + std::to_string(options.port)))
        ApplyPort(*port);
    if (auto server = member("DefaultServer", &nlohmann::json::is_string, "a string", "ignored")) {
        const std::string text = server->get<std::string>();
        if (!text.empty() && !Core::IsServerAddress(text))
            Core::RefuseSetting(Core::kUnusableSetting, "Launcher.cfg: DefaultServer \"" + text +
                                                            "\" is not host:port with a port from 1 to 65535");
        if (!text.empty()) options.server = text;
    }
    // A pin that cannot be read must never leave the join trusting the first certificate it
    // meets, so a fingerprint of another type is refused as well.
    if (auto it = object.find("ServerFingerprint");
        it != object.end() && !it->is_null() && !overridden.count("ServerFingerprint")) {
        const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        std::string normalised = it->is_string() ? Tls::ParseFingerprint(text) : std::string();
        if (normalised.empty() && !(it->is_string() && text.empty()))
            Core::RefuseSetting(Core::kUnusableSetting, "Launcher.cfg: ServerFingerprint " +
                                                            (it->is_string() ? "\"" + text + "\"" : text) +
                                                            " is not 64 hex characters (SHA-256)");
        if (!normalised.empty()) options.server_fingerprint = normalised;
    }
    if (auto cache = member("CacheDirectory", &nlohmann::json::is_string, "a string", "ignored")) {
        if (!cache->get<std::string>().empty()) Core::SetCacheFolder(Core::PathFromUtf8(cache->get<std::string>()));
    }
    if (auto name = member("Name", &nlohmann::json::is_string, "a string", "ignored"))
        options.name = name->get<std::string>();
    if (auto dev = member("Dev", &nlohmann::json::is_boolean, "true or false", "ignored"))
        options.no_launch = dev->get<bool>();
}

void Load(bool create, const std::filesystem::path& launcher_folder, const std::set<std::string>& overridden) {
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
        // A file swapped in after the checks above is judged again by the read itself.
        constexpr std::uint64_t kMaxConfigBytes = common::kMaxLauncherCfgBytes;
        std::string content;
        const int read_error = platform::ReadRegularFile(file, kMaxConfigBytes, content);
        if (read_error == platform::kFileTooLarge) {
            Log::Fatal("Launcher.cfg is larger than " + std::to_string(kMaxConfigBytes) +
                       " bytes; delete it to start from the defaults");
        }
        if (read_error != 0) {
            Log::Fatal(
                "Launcher.cfg is there but cannot be read; check its permissions, or delete it to start from the "
                "defaults");
        }
        nlohmann::json value = Parse(content);
        if (value.is_discarded()) {
            Log::Fatal("Launcher.cfg is not valid JSON; fix it, or delete it to start from the defaults");
        }
        if (value.is_object()) Apply(value, overridden);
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
