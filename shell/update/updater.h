// The context of one update operation (a command call, a rollback prompt), built afresh each
// time: the updates folder, the directory's address and host, the running version, the trusted
// release keys and the two HTTP clients (release metadata, installer downloads).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_context.h"
#include "lib/http.h"
#include "lib/result.h"
#include "update/signature.h"

namespace update {

struct Updater {
    std::filesystem::path updates_dir;
    std::string base_url;
    std::optional<std::string> api_host;  // the base address's host, lower case
    bool allow_loopback_plain = false;
    std::string current_version;
    std::vector<TrustedKey> trusted_keys;
    lib::http::Client meta_client;
    // Follows no redirect itself: the download follows them by hand under
    // download_redirect_policy, so that a refused one is answered as its own 3xx.
    lib::http::Client download_client;

    static lib::Result<Updater> create(const lib::AppContext& app);
};

// A redirect to `target` after `visited` addresses (the first request counts) is followed only
// when it goes to https and fewer than five addresses were visited.
bool download_redirect_policy(const std::string& target, std::size_t visited);

}  // namespace update
