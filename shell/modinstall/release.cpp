/*
 * Looks up the published client-mod release and turns the directory's reply into a checked record.
 * lookup_release sends the request, has the body read through ModRelease::read and passes the
 * record to check_release before handing it out. An outcome after the client exists is returned as
 * a ReleaseLookup, so callers must look at its kind before they use release or error.
 * release_file_name works apart from this path, on the URL text alone.
 */
#include "modinstall/release.h"

#include "directory/request.h"
#include "lib/shared_client.h"
#include "lib/strict_json.h"
#include "lib/text.h"
#include "common/utf8.h"

namespace modinstall {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex_digit has accepted; anything else falls through to the
// upper-case branch and gives a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Decodes one pass from left to right: "a%20b" gives "a b", since 2 * 16 + 0 is 32. A "%" without
// two hex digits behind it is copied as it stands, and decoded output is not looked at again, so
// "%2541" becomes "%41".
std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

lib::Result<ModRelease> ModRelease::read(const nlohmann::json& value) {
    lib::json::RecordReader r(value, {"version", "url", "sha256", "size", "signature"});
    ModRelease release;
    release.version = r.text("version");
    release.url = r.text("url");
    release.sha256 = r.text("sha256");
    release.size = r.optional_u64("size").value_or(0);
    release.signature = r.optional_text("signature").value_or("");
    // The outcome of all the reads is checked once, here; until then the fields of `release`
    // cannot be relied on.
    if (!r.ok()) return lib::fail(*r.error());
    return release;
}

lib::Result<lib::Done> check_release(const ModRelease& release) {
    // Only this copy is trimmed. The record keeps its checksum as published, so a later comparison
    // has to allow for white space and letter case.
    const std::string digest = lib::trim_unicode_white(release.sha256);
    bool usable = digest.size() == 64;
    for (char c : digest) usable = usable && is_hex_digit(c);
    if (!usable) return lib::fail(std::string("the directory published a release without a usable checksum"));
    // A size of exactly kMaxModBytes still passes, and so does 0, which stands for an unstated
    // size.
    if (release.size > kMaxModBytes) {
        return lib::fail("the directory published a release of " + std::to_string(release.size) +
                         " bytes, which cannot be right");
    }
    return lib::Done{};
}

lib::Result<std::string> release_file_name(const std::string& url) {
    const std::string kNoName = "the directory published a release URL without a file name";
    std::string rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    // The query and fragment go first, so a slash inside them is not taken for part of the path.
    // "host/files/a%20b.zip?x=1/2" is cut to "host/files/a%20b.zip" and ends as "a b.zip"; "host"
    // alone or "host/files/" has no name and fails.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return lib::fail(kNoName);
    const std::string path = rest.substr(slash);
    const std::string name = common::sanitize_utf8(percent_decode(path.substr(path.rfind('/') + 1)));
    if (name.empty()) return lib::fail(kNoName);
    return name;
}

lib::Result<ReleaseLookup> lookup_release(const std::string& base_url, const std::string& channel,
                                          std::stop_token stop) {
    auto client = lib::shared_http_client();
    if (!client) return lib::fail(client.error());
    // The channel goes in as given: the directory reads the branch name itself.
    lib::http::Request request("GET", base_url + "/v1/releases/mod?branch=" + channel);
    // Starts as Kind::Failed, so the early returns below need to set only the error text.
    ReleaseLookup lookup;
    auto reply = client->send(request, stop);
    if (!reply) {
        lookup.error = "could not reach the directory: " + reply.error().text;
        return lookup;
    }
    // Tested before the body is read, because 404 is an answer here (nothing published) and not a
    // failure.
    if (reply->status == 404) {
        lookup.kind = ReleaseLookup::Kind::Unpublished;
        return lookup;
    }
    auto release = directory::read_reply<ModRelease>(reply.value());
    if (!release) {
        lookup.error = release.error().message;
        return lookup;
    }
    if (auto checked = check_release(release.value()); !checked) {
        lookup.error = checked.error();
        return lookup;
    }
    lookup.kind = ReleaseLookup::Kind::Release;
    lookup.release = std::move(release).value();
    return lookup;
}

}  // namespace modinstall
