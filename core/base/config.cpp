#include "base/config.h"

#include <cmath>
#include <fstream>

#include "base/fingerprint.h"
#include "platform/file.h"
#include "base/launcher.h"
#include "base/log.h"
#include "base/options.h"
#include "base/text.h"

namespace Config {

const char* const DefaultText =
    "{\n    \"Port\": 4444,\n    \"Name\": \"\",\n    \"DefaultServer\": \"\",\n    \"ServerFingerprint\": \"\",\n"
    "    \"CacheDirectory\": \"./cache\"\n}";

namespace {

void ApplyPort(const nlohmann::json& value) {
    Core::Options& options = Core::CurrentOptions();
    double number = value.get<double>();
    // 4444.0 counts as 4444; every whole number outside the range is rejected, however large.
    if (std::isfinite(number) && number == std::floor(number) && number >= 1 && number <= 65534) {
        options.port = static_cast<std::int32_t>(number);
        return;
    }
    Log::Warn("Launcher.cfg: Port " + value.dump() + " is not a port from 1 to 65534; keeping " +
              std::to_string(options.port));
}

}  // namespace

std::optional<std::string> StringMember(const nlohmann::json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json Parse(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
}

void Apply(const nlohmann::json& object) {
    Core::Options& options = Core::CurrentOptions();
    if (auto it = object.find("Port"); it != object.end() && it->is_number()) ApplyPort(*it);
    if (auto server = StringMember(object, "DefaultServer"); server && !server->empty()) {
        if (server->find(':') != std::string::npos) options.server = *server;
        else Log::Warn("Launcher.cfg: DefaultServer \"" + *server + "\" is not host:port; ignored");
    }
    if (auto fingerprint = StringMember(object, "ServerFingerprint"); fingerprint && !fingerprint->empty()) {
        std::string normalised = Tls::ParseFingerprint(*fingerprint);
        if (!normalised.empty()) options.server_fingerprint = normalised;
        else
            Log::Warn("Launcher.cfg: ServerFingerprint \"" + *fingerprint +
                      "\" is not 64 hex characters (SHA-256); ignored");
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
        std::ofstream out(file, std::ios::trunc);
        out << DefaultText;
        out.flush();
        if (!out) {
            std::error_code ec;
            const std::string cwd = std::filesystem::current_path(ec).string();
            Log::Fatal("Could not write Launcher.cfg in " + cwd + "; the launcher needs to be able to write there");
        }
    }
    Core::SetCacheFolder(Core::ResolveCacheFolder(Core::CacheFolder()));
}

}  // namespace Config
