#include "link/known_servers.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/fingerprint.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/options.h"
#include "base/outside_file.h"
#include "base/path_text.h"

namespace Tls {
namespace {

// `instead`, when given, is what the caller does without the file: a file that is not a
// regular one, or too large, then gets its Error line.
bool ReadDocument(const std::filesystem::path& path, bool& exists, nlohmann::json& document,
                  const char* instead = nullptr) {
    platform::FileStatus status;
    exists = platform::StatPath(path, status) == 0;
    if (!exists) return false;
    std::string text;
    const int error = instead ? Core::ReadOutsideFile(path, kMaxKnownServersBytes, text, instead)
                              : platform::ReadRegularFile(path, kMaxKnownServersBytes, text);
    if (error != 0)
        throw std::runtime_error("cannot read " + path.string() + ": " +
                                 Core::OutsideFileErrorText(error, kMaxKnownServersBytes));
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
    const auto path = KnownServersPath();
    std::string why;
    try {
        bool exists = false;
        nlohmann::json document;
        const bool parsed = ReadDocument(path, exists, document, "no pin is remembered from it");
        if (!exists) return {};
        if (parsed && document.is_object()) {
            auto member = document.find(server_key);
            if (member == document.end() || !member->is_string()) return {};
            return ParseFingerprint(member->get<std::string>());
        }
        why = "it does not hold a JSON object";
    } catch (const std::exception& e) {
        why = e.what();
    }
    // No pin is remembered, as for a server never seen: the player must hear that a pin they may
    // have had is not being checked.
    Log::Warn("The pin store " + PathText(path) + " could not be read (" + why + "): no pin is remembered for " +
              server_key +
              (Core::CurrentOptions().server_fingerprint.empty()
                   ? ", and the server's certificate is trusted on first use"
                   : ""));
    return {};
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
