// The directory double's launcher releases: the record of each branch at
// /v1/releases/launcher?branch=B, and the installer files at /files/<name>, served with byte
// ranges and with faults taken one per request (a body cut at a byte, a body longer than the
// release says, a redirect to plain http, a stall, a wrong resumption).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/web_server.h"

namespace testkit {

inline constexpr const char* kLauncherReleasesPath = "/v1/releases/launcher";
inline constexpr const char* kFilesPrefix = "/files/";

struct InstallerFault {
    enum class Kind {
        CutAt,              // full Content-Length, the connection ends at byte `at` of the file
        EndAt,              // no Content-Length: the body ends cleanly at byte `at` of the file
        ExtraBytes,         // `at` more bytes than the file after its end (counted in the length)
        RedirectToHttp,     // 302 to the same file over plain http
        RedirectTo,         // 302 to `location`
        StallAt,            // the answer stops at byte `at` of the file and stays open
        WrongContentRange,  // 206 whose Content-Range starts one byte later than asked
        IgnoreRange,        // 200 with the whole file
        FlipByte,           // byte `at` of the file changed
    } kind = Kind::CutAt;
    std::uint64_t at = 0;
    std::string location;
};

class ReleaseShelf {
public:
    // The record answered for `branch` (200, application/json).
    void Publish(const std::string& branch, const nlohmann::json& record);
    // Every request of `branch` gets this answer (a status, a stall) until cleared.
    void AnswerBranch(const std::string& branch, WebAnswer answer);
    void Unpublish(const std::string& branch);  // 404 again

    // A file served at /files/<name>: given bytes, or the generated pattern of `size` bytes.
    void AddFile(const std::string& name, std::string content);
    void AddPatternFile(const std::string& name, std::uint64_t size);
    // The next request of the file gets this fault (queued, one per request).
    void QueueFault(const std::string& name, InstallerFault fault);

    // Answers a request of the shelf's paths; nullopt for other paths.
    std::optional<WebAnswer> Handle(const WebRequest& request, const std::string& path, std::uint16_t port);

private:
    WebAnswer ServeFile(const WebRequest& request, const std::string& name, std::uint16_t port);

    struct File {
        std::string content;
        std::uint64_t pattern_size = 0;
        bool pattern = false;
        std::uint64_t size() const { return pattern ? pattern_size : content.size(); }
    };
    std::mutex mutex_;
    std::map<std::string, nlohmann::json> records_;
    std::map<std::string, WebAnswer> branch_answers_;
    std::map<std::string, File> files_;
    std::map<std::string, std::deque<InstallerFault>> faults_;
};

// The value of `name` in the query of `target`, percent-decoded ("" when absent).
std::string QueryValue(const std::string& target, const std::string& name);

}  // namespace testkit
