// The release lookup: which launcher release applies to this copy on an update channel, the
// published record and its sanity checks, the rules for the installer's download address, and
// the status that the front end sees (the answer of update_check and update_download).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "update/state.h"
#include "update/updater.h"
#include "update/url.h"

namespace update {

enum class Channel { Release, Beta };
lib::Result<Channel> parse_channel(const std::string& text);
// The branches a channel is looked up on, in order.
std::vector<std::string> channel_branches(Channel channel);

struct LauncherRelease {
    std::string version;
    std::string sha256;
    std::string signature;
    std::string url;
    std::uint64_t size = 0;
    std::string released_at;
    std::string min_version;
    std::string artifact;
    std::string key_id;
    std::string notes_url;
    bool mandatory = false;
};
// The directory's record (an object, or an array of the values in field order).
lib::Result<LauncherRelease> read_release(const std::string& body);

struct ReleaseLookup {
    enum class Kind { UpToDate, Available, Unpublished, Offline } kind = Kind::Unpublished;
    LauncherRelease release;  // UpToDate, Available
    std::string branch;       // UpToDate, Available
    std::string error;        // Offline
};

// The release address of one branch, with the query values percent-encoded.
std::string release_lookup_url(const std::string& base_url, const std::string& branch,
                               const std::string& current_version);
// Never fails: what goes wrong is an Offline outcome.
ReleaseLookup fetch_release(const Updater& updater, Channel channel, std::stop_token stop = {});
lib::Result<lib::Done> check_release(const LauncherRelease& release);

struct DownloadUrlPolicy {
    std::optional<std::string> api_host;  // the directory's own host, lower case
    bool allow_loopback_plain = false;
};
lib::Result<ParsedUrl> check_download_url(const std::string& url, const DownloadUrlPolicy& policy);

struct UpdateStatus {
    std::string state;
    std::string current;
    std::optional<std::string> version;
    std::optional<std::string> channel;
    std::uint64_t size = 0;
    std::optional<std::string> notes_url;
    bool mandatory = false;
    bool ready = false;
    bool skipped = false;
    std::optional<std::string> blocked;
    std::string detail;
};
UpdateStatus release_status(const Updater& updater, const ReleaseLookup& lookup, const UpdateState& state);
nlohmann::ordered_json status_json(const UpdateStatus& status);

}  // namespace update
