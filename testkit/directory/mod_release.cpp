// The directory double's client-mod releases: the look-up by branch, with each release's file on
// the release shelf, where it is served with the faults a download must survive.
#include "testkit/directory_server.h"

namespace testkit {

std::string DirectoryServer::ModFileName(const std::string& branch, const std::string& file_name) {
    return "mod/" + branch + "/" + file_name;
}

std::string DirectoryServer::ModFileUrl(const std::string& branch, const std::string& file_name) const {
    return FileUrl(ModFileName(branch, file_name));
}

// Publishing a branch again replaces its record, but a file published earlier under another name
// stays on the shelf.
void DirectoryServer::PublishMod(const std::string& branch, ModReleaseFile release) {
    const std::string name = ModFileName(branch, release.file_name);
    // The content is copied, not moved, because the record kept below still needs it for the hash
    // and the size. The file and its fault go on the shelf before the record can be found, so a
    // client never learns of a release whose file is missing.
    releases_.AddFile(name, release.content);
    if (release.fault) releases_.QueueFault(name, *release.fault);
    std::lock_guard<std::mutex> lock(mutex_);
    mod_releases_[branch] = std::move(release);
}

// Only the records go; the files and their queued faults stay on the shelf.
void DirectoryServer::UnpublishMods() {
    std::lock_guard<std::mutex> lock(mutex_);
    mod_releases_.clear();
}

WebAnswer DirectoryServer::ModRelease(const WebRequest& request) {
    const std::string branch = QueryValue(request.target, "branch");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mod_releases_.find(branch);
    if (it == mod_releases_.end())
        return ProblemAnswer(404, {{"code", "not_found"}, {"detail", "No client mod release on this branch."}});
    const ModReleaseFile& r = it->second;
    // A set url, sha256 or size wins over the value worked out from the content, so a record can
    // disagree with its own file. With 5 bytes of content and no override, size is 5.
    nlohmann::json body = {{"version", r.version},
                           {"url", r.url.value_or(ModFileUrl(branch, r.file_name))},
                           {"sha256", r.sha256.value_or(Sha256Hex(r.content))},
                           {"size", r.size.value_or(r.content.size())}};
    if (!r.signature.empty()) body["signature"] = r.signature;
    return WebAnswer::Status(200, body.dump(), {{"Content-Type", "application/json"}});
}

}  // namespace testkit
