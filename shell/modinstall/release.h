// The directory's client-mod release: the record, its sanity checks and its look-up.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace modinstall {

// No client mod is this large; a release or a body beyond it is refused whatever it says.
inline constexpr std::uint64_t kMaxModBytes = 536870912;

struct ModRelease {
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;  // 0: the release states no size
    std::string signature;   // the minisign text, or its base64; empty when unsigned

    // An object, or an array of the members in this order.
    static lib::Result<ModRelease> read(const nlohmann::json& value);
};

// A usable checksum (64 hex digits after trimming) and a plausible size.
lib::Result<lib::Done> check_release(const ModRelease& release);
// The last segment of the URL's path, percent-decoded (invalid UTF-8 replaced); it only names
// the file the signature must cover.
lib::Result<std::string> release_file_name(const std::string& url);

struct ReleaseLookup {
    enum class Kind { Release, Unpublished, Failed } kind = Kind::Failed;
    ModRelease release;  // Kind::Release
    std::string error;   // Kind::Failed
};

// GET {base}/v1/releases/mod?branch={channel} on the shared client. Fails only when the shared
// client cannot be built (its text); every other problem is a Failed look-up.
lib::Result<ReleaseLookup> lookup_release(const std::string& base_url, const std::string& channel,
                                          std::stop_token stop = {});

}  // namespace modinstall
