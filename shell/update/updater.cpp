/*
 * Gathers what one update operation needs into an Updater and stops at the first step that fails,
 * passing on its error text. The metadata client and the download client are built apart because
 * their limits differ: one bounds the whole request, the other only the connecting and the silence
 * between bytes, so a long transfer may go on while bytes arrive.
 */
#include "update/updater.h"

#include "directory/base_url.h"
#include "lib/folders.h"
#include "lib/shared_client.h"
#include "update/folders.h"
#include "update/timings.h"
#include "update/url.h"

namespace update {
namespace {

Updater make(std::filesystem::path dir, std::string base, std::optional<std::string> host, std::string version,
             lib::http::Client meta, lib::http::Client download) {
    // The values go in by position, in the order in which Updater declares its fields; the bare
    // false is allow_loopback_plain.
    return Updater{std::move(dir), std::move(base), std::move(host), false, std::move(version), trusted_keys(),
                   std::move(meta), std::move(download)};
}

}  // namespace

// With four addresses visited an https target is still followed, with five it is refused. A
// relative target does not parse and is refused too, so it must be resolved first.
bool download_redirect_policy(const std::string& target, std::size_t visited) {
    auto url = parse_url(target);
    return visited < 5 && url && url->scheme == "https";
}

lib::Result<Updater> Updater::create(const lib::AppContext& app) {
    std::string base = directory::base_url();
    std::optional<std::string> host;
    // A base address that does not parse leaves the host unset instead of failing create.
    if (auto url = parse_url(base); url && !url->host.empty()) host = ascii_lower(url->host);
    auto dir = update::updates_dir(app);
    if (!dir) return lib::fail(dir.error());
    const Timings t = timings();

    lib::http::ClientBuilder meta;
    meta.total_timeout_ms = t.release_lookup_total_ms;
    meta.max_redirects = 10;
    meta.https_only = true;
    lib::with_user_agent(meta);
    auto meta_client = meta.build();
    if (!meta_client) return lib::fail("could not create an HTTP client: " + meta_client.error());

    lib::http::ClientBuilder download;
    download.connect_timeout_ms = t.download_connect_ms;
    download.idle_timeout_ms = t.download_read_ms;
    download.max_redirects = 0;
    download.https_only = true;
    lib::with_user_agent(download);
    auto download_client = download.build();
    if (!download_client) return lib::fail("could not create an HTTP client: " + download_client.error());

    return make(std::move(dir).value(), std::move(base), std::move(host), lib::app_version(app),
                std::move(meta_client).value(), std::move(download_client).value());
}

}  // namespace update
