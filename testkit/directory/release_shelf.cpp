/*
 * Answers release look-ups by branch and serves files by name, spoiling a download in a chosen way
 * when a fault is queued for it. Handle routes a request: a look-up prefers a prepared answer to
 * the published record, and a file path goes to ServeFile. There one fault and the Range header
 * together decide the status, the headers and the span of bytes, which are written out as a raw
 * HTTP response. One mutex guards the maps that publishing calls and requests share, and it is
 * released before a file's answer is built.
 */
#include "testkit/release_shelf.h"

#include <algorithm>

namespace testkit {
namespace {

std::string Decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign: "%2F" becomes "/", while a
        // cut-off "%2" at the end is kept as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

std::string Head(int status, const WebHeaders& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

// "bytes=N-" or "bytes=N-M": N, or nullopt.
std::optional<std::uint64_t> RangeStart(const WebRequest& request) {
    const std::string range = request.Header("Range");
    if (range.rfind("bytes=", 0) != 0) return std::nullopt;
    try {
        // std::stoull stops at the first character that is not a digit, so "100-199" gives 100 and
        // the end of the range is ignored. It throws when there is no number or it is too large,
        // and the header then counts as absent.
        return std::stoull(range.substr(6));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::string QueryValue(const std::string& target, const std::string& name) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // The equals sign is part of the match, so "branch" does not match "branches=x". The first
        // match wins, and only its value is decoded: "?a=1&branch=dev%2Fx" gives "dev/x".
        if (pair.rfind(name + "=", 0) == 0) return Decode(pair.substr(name.size() + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return {};
}

void ReleaseShelf::Publish(const std::string& branch, const nlohmann::json& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[branch] = record;
    // A prepared answer would hide the new record, because Handle looks for it first.
    branch_answers_.erase(branch);
}

// Overrides the branch's record without removing it; the next Publish or Unpublish ends the
// override.
void ReleaseShelf::AnswerBranch(const std::string& branch, WebAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    branch_answers_[branch] = std::move(answer);
}

void ReleaseShelf::Unpublish(const std::string& branch) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase(branch);
    branch_answers_.erase(branch);
}

void ReleaseShelf::AddFile(const std::string& name, std::string content) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = File{std::move(content), 0, false};
}

// Stores a size and a flag but no content, so a very large file costs no memory here.
void ReleaseShelf::AddPatternFile(const std::string& name, std::uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = File{{}, size, true};
}

// Faults are used up in the order queued, one for each request that finds the file. Adding the
// file again does not clear them.
void ReleaseShelf::QueueFault(const std::string& name, InstallerFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[name].push_back(std::move(fault));
}

std::optional<WebAnswer> ReleaseShelf::Handle(const WebRequest& request, const std::string& path, std::uint16_t port) {
    if (path == kLauncherReleasesPath) {
        if (request.method != "GET") return WebAnswer::Status(405);
        const std::string branch = QueryValue(request.target, "branch");
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto a = branch_answers_.find(branch); a != branch_answers_.end()) return a->second;
        auto r = records_.find(branch);
        if (r == records_.end())
            return WebAnswer::Status(404, R"({"code":"not_found","detail":"No release on this branch."})",
                                     {{"Content-Type", "application/problem+json"}});
        return WebAnswer::Status(200, r->second.dump(), {{"Content-Type", "application/json"}});
    }
    if (path.rfind(kFilesPrefix, 0) == 0) return ServeFile(request, path.substr(std::string(kFilesPrefix).size()), port);
    return std::nullopt;
}

WebAnswer ReleaseShelf::ServeFile(const WebRequest& request, const std::string& name, std::uint16_t port) {
    // A copy, so the answer can be built without the lock while the file is being replaced.
    File file;
    std::optional<InstallerFault> fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto f = files_.find(name);
        if (f == files_.end()) return WebAnswer::Status(404, "no such file");
        file = f->second;
        if (auto q = faults_.find(name); q != faults_.end() && !q->second.empty()) {
            fault = q->second.front();
            // The fault is spent even if this request ends in a redirect or a 416, so a retry
            // meets the next fault or a clean download.
            q->second.pop_front();
        }
    }
    using Kind = InstallerFault::Kind;
    auto is = [&](Kind k) { return fault && fault->kind == k; };
    if (is(Kind::RedirectToHttp))
        return WebAnswer::Redirect(302, "http://127.0.0.1:" + std::to_string(port) + kFilesPrefix + name);
    if (is(Kind::RedirectTo)) return WebAnswer::Redirect(302, fault->location);

    const std::uint64_t size = file.size();
    std::uint64_t first = 0;
    int status = 200;
    WebHeaders headers = {{"Content-Type", "application/octet-stream"}};
    if (auto start = RangeStart(request); start && !is(Kind::IgnoreRange)) {
        // With a size of 10 the last valid start is 9, so "bytes=10-" is refused. An empty file
        // refuses every range start.
        if (*start >= size) return WebAnswer::Status(416, "", {{"Content-Range", "bytes */" + std::to_string(size)}});
        first = *start;
        status = 206;
        // Only the header is wrong by one; the body still starts at first.
        const std::uint64_t named = is(Kind::WrongContentRange) ? first + 1 : first;
        headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(named) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    const std::uint64_t extra = is(Kind::ExtraBytes) ? fault->at : 0;
    std::uint64_t end = size;  // the file byte after the last one sent
    // Keeps the end between first and size. For a range starting at 40 with the fault at 20, end
    // becomes 40 and no body is sent.
    if (is(Kind::CutAt) || is(Kind::EndAt) || is(Kind::StallAt)) end = std::max(first, std::min(fault->at, size));
    // The length promises everything from first on, even when less is sent: with size 100, first
    // 40 and a cut at 70, it says 60 while 30 bytes follow. EndAt leaves the length out, so only
    // the closing connection marks the end of the body.
    if (!is(Kind::EndAt)) headers.emplace_back("Content-Length", std::to_string(size - first + extra));
    else headers.emplace_back("Connection", "close");

    WebAnswer answer;
    answer.Send(Head(status, headers));
    if (end > first) {
        if (file.pattern) {
            answer.SendPattern(first, end - first);
        } else {
            std::string body = file.content.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
            // The fault's position counts from the start of the whole file, so a range that does
            // not cover it arrives unchanged. Pattern files never reach this step.
            if (is(Kind::FlipByte) && fault->at >= first && fault->at < end) body[fault->at - first] ^= 0x5a;
            answer.Send(std::move(body));
        }
    }
    // These bytes are counted in Content-Length, so the response is well formed but longer than
    // the file.
    if (extra > 0) answer.Send(std::string(static_cast<std::size_t>(extra), 'x'));
    if (is(Kind::StallAt)) answer.Then(WebAnswer::Ending::Stall);
    return answer;
}

}  // namespace testkit
