/*
 * Finds the launcher release that applies to an update channel, judges its record and its download
 * address, and turns the outcome into the status for the front end. fetch_release asks the
 * directory once for each branch of the channel, passes each usable reply through read_release and
 * check_release, and keeps the newest release that survives. release_status joins that result with
 * the saved state and the trusted keys, and status_json writes it out. check_download_url is a
 * separate step: fetch_release does not call it, so the address in a lookup result has not been
 * judged yet.
 */
#include "update/release.h"

#include "lib/interface_log.h"
#include "lib/strict_json.h"
#include "update/folders.h"
#include "update/version.h"
#include "common/text.h"

namespace update {
namespace {

// The order is part of the format, because a reply in array form is read by position: index 0 is
// the version and index 4 the size. A name inserted in the middle would shift the meaning of the
// values after it.
const std::vector<std::string> kReleaseFields = {"version",     "sha256",   "signature", "url",
                                                 "size",        "released_at", "min_version", "artifact",
                                                 "key_id",      "notes_url", "mandatory"};

// Where the maker publishes installers: its own domain, any subdomain of it, and the release
// downloads of its repository on the code-hosting site.
struct HostPattern {
    // A leading "*." matches subdomains but not the domain itself, which is why the domain has its
    // own entry. Hosts must be written in lower case, since they are compared with a lower-cased
    // host.
    const char* host;
    const char* path;  // prefix after "/", or nullptr
};
constexpr HostPattern kAllowedHosts[] = {
    {"korvat.app", nullptr},
    {"*.korvat.app", nullptr},
    {"github.com", "korvat-launcher/korvat/releases/download/"},
};

// The dot stays in the suffix, so matches end at a label boundary: "dl.korvat.app" ends in
// ".korvat.app" and matches, while "notkorvat.app" does not. The bare "korvat.app" is shorter than
// the suffix and is refused.
bool host_matches(const std::string& pattern, const std::string& host) {
    if (pattern.rfind("*.", 0) == 0) {
        const std::string suffix = pattern.substr(1);  // ".korvat.app"
        return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return host == pattern;
}

std::string status_text(int status) {
    std::string phrase = lib::http::reason_phrase(status);
    return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace

// A blank setting means the release channel. The comparison is case-sensitive, so "Beta" is an
// unknown channel.
lib::Result<Channel> parse_channel(const std::string& text) {
    const std::string trimmed(common::trim_unicode_white(text));
    if (trimmed.empty() || trimmed == "release") return Channel::Release;
    if (trimmed == "beta") return Channel::Beta;
    return lib::fail("unknown update channel " + trimmed);
}

// Beta also looks at the release branch, so a beta copy is offered a release that is newer than
// the latest beta. The order decides ties in fetch_release.
std::vector<std::string> channel_branches(Channel channel) {
    if (channel == Channel::Beta) return {"beta", "release"};
    return {"release"};
}

lib::Result<LauncherRelease> read_release(const std::string& body) {
    auto value = lib::json::parse_strict(body);
    if (!value) return lib::fail(value.error());
    if (!value->is_object() && !value->is_array()) return lib::fail(std::string("the reply is not a release record"));
    // A member that is present must have its type: null counts as a wrong type here.
    for (std::size_t i = 0; i < kReleaseFields.size(); ++i) {
        // An object is searched by name and an array by position. A shorter array simply leaves
        // its later members absent, which is no error at this point.
        const nlohmann::json* member = nullptr;
        if (value->is_object() && value->contains(kReleaseFields[i])) member = &value.value()[kReleaseFields[i]];
        if (value->is_array() && i < value->size()) member = &value.value()[i];
        if (member && member->is_null()) return lib::fail("invalid type: null for field `" + kReleaseFields[i] + "`");
    }
    // The reader keeps its error until the check of r.ok() at the end, so the values collected
    // before that must not be used. The version, the checksum and the URL are read as required
    // members; the others get a default when absent.
    lib::json::RecordReader r(value.value(), kReleaseFields);
    LauncherRelease rel;
    rel.version = r.text("version");
    rel.sha256 = r.text("sha256");
    rel.signature = r.optional_text("signature").value_or("");
    rel.url = r.text("url");
    rel.size = r.optional_u64("size").value_or(0);
    rel.released_at = r.optional_text("released_at").value_or("");
    rel.min_version = r.optional_text("min_version").value_or("");
    rel.artifact = r.optional_text("artifact").value_or("");
    rel.key_id = r.optional_text("key_id").value_or("");
    rel.notes_url = r.optional_text("notes_url").value_or("");
    // Presence is tested first, so an absent member means false while a present one of the wrong
    // type is still an error.
    rel.mandatory = r.optional_value("mandatory") ? r.boolean("mandatory") : false;
    if (!r.ok()) return lib::fail(*r.error());
    return rel;
}

std::string release_lookup_url(const std::string& base_url, const std::string& branch,
                               const std::string& current_version) {
    // The values are encoded: a version with build metadata ("+") or any text that reaches here
    // must not change the query's meaning.
    return base_url + "/v1/releases/launcher?platform=win&branch=" + percent_encode(branch) +
           "&current=" + percent_encode(current_version);
}

// A failure on one branch does not stop the lookup, and errors count only when no branch gives a
// usable release. On the beta channel, an unreachable beta branch and a good release 1.4.0 still
// give 1.4.0. With neither a release nor an error the result keeps its default kind, Unpublished.
ReleaseLookup fetch_release(const Updater& updater, Channel channel, std::stop_token stop) {
    std::optional<LauncherRelease> candidate;
    std::string candidate_branch;
    std::optional<std::string> first_error;
    auto remember = [&](std::string error) {
        if (!first_error) first_error = std::move(error);
    };
    for (const std::string& branch : channel_branches(channel)) {
        lib::http::Request request("GET", release_lookup_url(updater.base_url, branch, updater.current_version));
        auto reply = updater.meta_client.send(request, stop);
        if (!reply) {
            remember("could not reach the directory: " + reply.error().text);
            continue;
        }
        // A 404 means that nothing is published on this branch. It is not remembered as an error,
        // so a lookup with 404 on each branch ends as Unpublished rather than Offline.
        if (reply->status == 404) continue;
        if (reply->status < 200 || reply->status > 299) {
            remember("the directory answered " + status_text(reply->status));
            continue;
        }
        auto text = reply->text();
        if (!text) {
            remember("unexpected reply from the directory: " + text.error());
            continue;
        }
        auto release = read_release(text.value());
        if (!release) {
            remember("unexpected reply from the directory: " + release.error());
            continue;
        }
        // Logged as well as remembered, because a good release on the other branch would otherwise
        // hide this refusal completely.
        if (auto checked = check_release(release.value()); !checked) {
            lib::append_interface_log("[update] ignoring the " + branch + " release: " + checked.error());
            remember(checked.error());
            continue;
        }
        // Only a strictly newer version replaces the candidate, so on a tie the earlier branch
        // stays. The branch has to travel with the release, because the signing key is looked up
        // for that channel.
        if (!candidate || is_newer(release->version, candidate->version)) {
            candidate = std::move(release).value();
            candidate_branch = branch;
        }
    }
    ReleaseLookup out;
    if (candidate) {
        // The kind is settled before the release is moved out. A published version older than the
        // running one also counts as up to date, so the lookup never offers a downgrade.
        out.kind = is_newer(candidate->version, updater.current_version) ? ReleaseLookup::Kind::Available
                                                                          : ReleaseLookup::Kind::UpToDate;
        out.release = std::move(*candidate);
        out.branch = candidate_branch;
    } else if (first_error) {
        out.kind = ReleaseLookup::Kind::Offline;
        out.error = *first_error;
    }
    return out;
}

lib::Result<lib::Done> check_release(const LauncherRelease& release) {
    if (!is_version(release.version))
        return lib::fail("the directory published version " + release.version + ", which is not a version");
    std::string_view sha = common::trim_unicode_white(release.sha256);
    // Accepts 64 hexadecimal digits in either case, with white space around them. This judges only
    // the form; the value is compared once the file has been hashed.
    bool hex = sha.size() == 64;
    for (char c : sha) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!hex) return lib::fail("the directory published a release without a usable checksum");
    // The upper limit is 256 MiB. A record without a size was read as 0, so it is refused here
    // too.
    if (release.size < 1 || release.size > 268435456)
        return lib::fail("the directory published a release of " + std::to_string(release.size) +
                         " bytes, which cannot be right");
    // An absent artifact type passes, because read_release turns it into an empty text.
    if (!release.artifact.empty() && release.artifact != "nsis")
        return lib::fail("the published release is a " + release.artifact +
                         " package, which this launcher cannot install; use the download page");
    return lib::Done{};
}

lib::Result<ParsedUrl> check_download_url(const std::string& text, const DownloadUrlPolicy& policy) {
    auto url = parse_url(text);
    if (!url) return lib::fail("the directory published an unusable download URL");
    if (!url->user.empty() || url->has_password)
        return lib::fail("the directory published a download URL with credentials in it");
    // The host is normalized for the comparisons only: "Korvat.App." is compared as "korvat.app",
    // while the returned URL keeps the host as it was parsed.
    std::string host = url->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    host = ascii_lower(host);
    const bool loopback = host == "[::1]" || host == "127.0.0.1" || host == "localhost";
    // This exception returns before the path and host rules, so with the policy flag set a
    // loopback address may use any port and path.
    if (url->scheme == "http" && policy.allow_loopback_plain && loopback) return std::move(url).value();
    if (url->scheme != "https") return lib::fail("the directory published a download URL that is not https");
    // Refuses an encoded slash, backslash or dot, because a server may decode them after the
    // prefix test below and arrive at another path. Lower-casing a copy catches "%2F" as well as
    // "%2f" and leaves the URL's own path alone.
    const std::string path = ascii_lower(url->path);
    for (const char* encoded : {"%2f", "%5c", "%2e"})
        if (path.find(encoded) != std::string::npos)
            return lib::fail("the directory published a download URL with encoded separators");
    // The directory's own host is accepted with any port and path. The policy must hold it in
    // lower case, or it will not match.
    if (policy.api_host && host == *policy.api_host) return std::move(url).value();
    for (const auto& pattern : kAllowedHosts) {
        // Entries of the list match only when the parsed URL carries no port. The path prefix is
        // compared with its case kept, and its final slash stops a longer folder name from
        // matching.
        if (!host_matches(pattern.host, host) || url->port) continue;
        if (pattern.path && url->path.rfind(std::string("/") + pattern.path, 0) != 0) continue;
        return std::move(url).value();
    }
    return lib::fail("the directory published a download from " + host + ", which is not a Korvat host");
}

// Only an available or current release fills in the version details; the other outcomes return
// with those fields at their defaults.
UpdateStatus release_status(const Updater& updater, const ReleaseLookup& lookup, const UpdateState& state) {
    using Kind = ReleaseLookup::Kind;
    UpdateStatus s;
    s.current = updater.current_version;
    switch (lookup.kind) {
    case Kind::Available: s.state = "available"; break;
    case Kind::UpToDate: s.state = "up-to-date"; break;
    case Kind::Unpublished: s.state = "unpublished"; break;
    case Kind::Offline: s.state = "offline"; s.detail = lookup.error; break;
    }
    if (lookup.kind != Kind::Available && lookup.kind != Kind::UpToDate) return s;
    const LauncherRelease& rel = lookup.release;
    s.version = rel.version;
    s.channel = lookup.branch;
    s.size = rel.size;
    // Any other scheme is left out, so the front end gets null instead of such an address.
    if (rel.notes_url.rfind("https://", 0) == 0) s.notes_url = rel.notes_url;
    s.ready = state.ready && same_version(state.ready->version, rel.version);
    s.skipped = state.skip_version && same_version(*state.skip_version, rel.version);
    if (lookup.kind != Kind::Available) return s;
    // A minimum version above the running one makes the release mandatory even when its flag is
    // false: with minimum 1.3.0, a copy at 1.2.0 must update and one at 1.3.0 need not.
    s.mandatory = rel.mandatory || (!rel.min_version.empty() && is_newer(rel.min_version, updater.current_version));
    // A problem with the installed copy hides a key problem, as only one reason is reported. The
    // key test looks at the key id alone; the signature itself can be verified only with the file
    // at hand.
    if (auto installed = check_installed_copy(); !installed) s.blocked = installed.error();
    else if (auto key = require_channel_key(updater.trusted_keys, rel.signature, lookup.branch); !key)
        s.blocked = key.error();
    return s;
}

// Absent values are written as null rather than left out, so the front end finds the same members
// in every answer.
nlohmann::ordered_json status_json(const UpdateStatus& s) {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    nlohmann::ordered_json out;
    out["state"] = s.state;
    out["current"] = s.current;
    out["version"] = opt(s.version);
    out["channel"] = opt(s.channel);
    out["size"] = s.size;
    out["notes_url"] = opt(s.notes_url);
    out["mandatory"] = s.mandatory;
    out["ready"] = s.ready;
    out["skipped"] = s.skipped;
    out["blocked"] = opt(s.blocked);
    out["detail"] = s.detail;
    return out;
}

}  // namespace update
