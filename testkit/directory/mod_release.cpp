// The directory double's client-mod releases: the look-up by branch and the file itself, with
// the faults the installer must survive.
#include "testkit/directory_server.h"

namespace testkit {
namespace {

// The raw value of `name` in the target's query ("" when absent).
std::string QueryValue(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        start = end + 1;
    }
    return {};
}

}  // namespace

void DirectoryServer::PublishMod(const std::string& branch, ModReleaseFile release) {
    std::lock_guard<std::mutex> lock(mutex_);
    mod_releases_[branch] = std::move(release);
}

void DirectoryServer::UnpublishMods() {
    std::lock_guard<std::mutex> lock(mutex_);
    mod_releases_.clear();
}

std::string DirectoryServer::ModFileUrl(const std::string& branch, const std::string& file_name) const {
    return web_.Url(kModFilesPath + branch + "/" + file_name, "localhost");
}

bool DirectoryServer::IsModPath(const std::string& path) const {
    return path == kModReleasePath || path.rfind(kModFilesPath, 0) == 0;
}

WebAnswer DirectoryServer::ModRelease(const WebRequest& request) {
    const std::string branch = QueryValue(request.target, "branch");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mod_releases_.find(branch);
    if (it == mod_releases_.end())
        return ProblemAnswer(404, {{"code", "not_found"}, {"detail", "No client mod release on this branch."}});
    const ModReleaseFile& r = it->second;
    nlohmann::json body = {{"version", r.version},
                           {"url", r.url.value_or(ModFileUrl(branch, r.file_name))},
                           {"sha256", r.sha256.value_or(Sha256Hex(r.content))},
                           {"size", r.size.value_or(r.content.size())}};
    if (!r.signature.empty()) body["signature"] = r.signature;
    return WebAnswer::Status(200, body.dump(), {{"Content-Type", "application/json"}});
}

WebAnswer DirectoryServer::ModFile(const WebRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const std::string rest = path.substr(std::string(kModFilesPath).size());
    const std::string branch = rest.substr(0, rest.find('/'));
    const std::string name = rest.find('/') == std::string::npos ? std::string() : rest.substr(rest.find('/') + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mod_releases_.find(branch);
    if (it == mod_releases_.end() || it->second.file_name != name)
        return ProblemAnswer(404, {{"code", "not_found"}, {"detail", "No such file."}});
    const ModReleaseFile& r = it->second;
    const bool hopped = request.target.find("?hop=1") != std::string::npos;
    switch (r.fault) {
    case ModReleaseFile::Fault::ExtraByte:
        return WebAnswer::Status(200, r.content + "!", {{"Content-Type", "application/zip"}});
    case ModReleaseFile::Fault::ShortBody:
        return WebAnswer::Status(200, r.content.substr(0, r.content.empty() ? 0 : r.content.size() - 1),
                                 {{"Content-Type", "application/zip"}});
    case ModReleaseFile::Fault::Redirect:
        if (!hopped) return WebAnswer::Redirect(302, ModFileUrl(branch, name) + "?hop=1");
        break;
    case ModReleaseFile::Fault::RedirectToHttp: {
        std::string url = ModFileUrl(branch, name);
        return WebAnswer::Redirect(302, "http://" + url.substr(std::string("https://").size()));
    }
    case ModReleaseFile::Fault::None: break;
    }
    return WebAnswer::Status(200, r.content, {{"Content-Type", "application/zip"}});
}

}  // namespace testkit
