#include "link/known_servers.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/fingerprint.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/options.h"

namespace Tls {
namespace {

bool ReadDocument(const std::filesystem::path& path, bool& exists, nlohmann::json& document) {
    platform::FileStatus status;
    exists = platform::StatPath(path, status) == 0;
    if (!exists) return false;
    std::string text;
    int error = 0;
    if (!platform::ReadWholeFile(path, text, &error))
        throw std::runtime_error("cannot read " + path.string() + ": " + platform::SystemErrorText(error));
    document = nlohmann::json::parse(text, nullptr, false);
    return !document.is_discarded();
}

}  // namespace

std::filesystem::path KnownServersPath() { return Core::CacheFolder() / kKnownServersFile; }

std::mutex& KnownServersLock() {
    static std::mutex lock;
    return lock;
}

std::string LoadKnownServer(const std::string& server_key) {
    std::lock_guard<std::mutex> guard(KnownServersLock());
    try {
        bool exists = false;
        nlohmann::json document;
        if (!ReadDocument(KnownServersPath(), exists, document) || !document.is_object()) return {};
        auto member = document.find(server_key);
        if (member == document.end() || !member->is_string()) return {};
        return ParseFingerprint(member->get<std::string>());
    } catch (const std::exception& e) {
        Log::Debug(std::string("Failed to read known_servers.json: ") + e.what());
        return {};
    }
}

void RememberServer(const std::string& server_key, const std::string& fingerprint) {
    std::lock_guard<std::mutex> guard(KnownServersLock());
    try {
        const auto path = KnownServersPath();
        bool exists = false;
        nlohmann::json document;
        const bool parsed = ReadDocument(path, exists, document);
        if (!parsed || !document.is_object()) {
            // A damaged file is kept for whoever wants its pins back, rather than lost.
            if (exists) {
                auto bad = path;
                bad += ".bad";
                if (int e = platform::ReplaceFile(path, bad); e != 0)
                    Log::Warn("could not keep the unreadable " + path.string() + " as " + bad.string() + ": " +
                              platform::SystemErrorText(e));
                else
                    Log::Warn("known_servers.json did not hold a JSON object; kept it as " + bad.string());
            }
            document = nlohmann::json::object();
        }
        document[server_key] = fingerprint;
        std::filesystem::create_directories(path.parent_path());
        // Through a side file and a rename: a crash mid-write must not lose every pin, which
        // would make the next join trust whatever certificate it sees.
        if (int e = platform::WriteFileAtomically(path, document.dump(4)); e != 0)
            throw std::runtime_error("writing " + path.string() + " failed: " + platform::SystemErrorText(e));
    } catch (const std::exception& e) {
        Log::Warn(std::string("Failed to persist the server fingerprint pin: ") + e.what());
    }
}

}  // namespace Tls
