// A mod's copy on a content delivery network: a byte-range request continues a partial file,
// the answer streams into the same partial-file sink as the server download, and any failure is
// quiet towards the player: the queue then asks the game server.
#include <chrono>

#include "content/download.h"
#include "content/http_client.h"
#include "content/mod_cache.h"
#include "content/part_file.h"
#include "content/progress.h"
#include "link/catalogue.h"
#include "link/server_link.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/session_state.h"
#include "base/timings.h"

namespace ContentSync {
namespace {

bool ParseDecimal(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// "bytes <first>-<last>/<total>": the range must start at `offset` and run to the mod's end.
bool RangeFits(const std::string& content_range, std::uint64_t offset, std::uint64_t file_size) {
    const std::string prefix = "bytes ";
    if (content_range.rfind(prefix, 0) != 0) return false;
    const auto dash = content_range.find('-', prefix.size());
    const auto slash = content_range.find('/', prefix.size());
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!ParseDecimal(content_range.substr(prefix.size(), dash - prefix.size()), first) ||
        !ParseDecimal(content_range.substr(dash + 1, slash - dash - 1), last)) {
        return false;
    }
    const std::string total_text = content_range.substr(slash + 1);
    std::uint64_t total = 0;
    if (total_text != "*" && (!ParseDecimal(total_text, total) || total != file_size)) return false;
    return first == offset && last + 1 == file_size;
}

// The answer's framing must agree with the mod list before a byte is written: a network that
// sends another range or another length would otherwise splice foreign bytes into the file.
bool HeadersFit(int status, const Http::Response& response, std::uint64_t offset, std::uint64_t file_size) {
    const std::uint64_t expected = status == 206 ? file_size - offset : file_size;
    const std::string length_text = response.Header("content-length");
    std::uint64_t length = 0;
    if (!length_text.empty() && (!ParseDecimal(length_text, length) || length != expected)) return false;
    return status != 206 || RangeFits(response.Header("content-range"), offset, file_size);
}

struct CdnCall {
    const Mod* mod = nullptr;
    std::uint64_t offset = 0;
    Sha256Context digest;
    std::unique_ptr<PartFile> sink;
    std::unique_ptr<DownloadProgress> progress;
    std::chrono::steady_clock::time_point last_keepalive;
    // The rate floor's window: its start and the bytes written by then.
    std::chrono::steady_clock::time_point window_start;
    std::uint64_t window_bytes = 0;
    bool too_slow = false;
};

// A body that trickles keeps every read within the I/O time-out and could hold the join for
// as long as the network likes: over each window it must bring the floor's bytes.
bool KeepsTheRate(CdnCall& call, std::chrono::steady_clock::time_point now) {
    const Core::Timings& timings = Core::GetTimings();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - call.window_start).count();
    if (timings.cdn_min_bytes_per_s <= 0 || elapsed < timings.cdn_slow_window_ms) return true;
    const std::uint64_t brought = call.sink->written() - call.window_bytes;
    if (brought * 1000 < static_cast<std::uint64_t>(timings.cdn_min_bytes_per_s.get()) * static_cast<std::uint64_t>(elapsed)) {
        call.too_slow = true;
        return false;
    }
    call.window_start = now;
    call.window_bytes = call.sink->written();
    return true;
}

bool OnCdnResponse(CdnCall& call, int status, const Http::Response& response) {
    const std::uint64_t file_size = call.mod->file_size;
    if (call.offset > 0 && status == 206) {
        if (!HeadersFit(status, response, call.offset, file_size)) return false;
        call.sink->Open(call.offset);
    } else if (status == 200) {
        if (!HeadersFit(status, response, 0, file_size)) return false;
        call.offset = 0;
        call.digest = NewSha256();
        call.progress->Restart(0);
        call.sink->Open(0);
    } else {
        return false;
    }
    call.window_start = std::chrono::steady_clock::now();
    call.window_bytes = call.sink->written();
    return !call.sink->write_failed();
}

bool OnCdnData(CdnCall& call, const char* bytes, std::uint64_t count) {
    if (Session::CurrentState().terminate.load()) return false;
    if (call.sink->written() + count > call.mod->file_size) return false;
    if (!call.sink->Write(bytes, static_cast<std::size_t>(count))) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!KeepsTheRate(call, now)) return false;
    if (now - call.last_keepalive >= std::chrono::milliseconds(Core::GetTimings().content_keepalive_ms)) {
        call.last_keepalive = now;
        if (ServerLink::IsTlsUp()) ServerLink::Send(Wire::Id::Ping, {});
    }
    call.progress->Advance(count);
    return true;
}

}  // namespace

bool DownloadFromUrl(const Mod& mod, const std::filesystem::path& cache_path, const std::string& label) {
    CdnCall call;
    call.mod = &mod;
    call.digest = NewSha256();
    const auto part = PartPathFor(cache_path);
    SeedResume(part, mod.file_size, call.digest, call.offset);
    call.sink = std::make_unique<PartFile>(part, call.digest);
    call.progress = std::make_unique<DownloadProgress>(label, label, mod.file_size, call.offset);
    call.last_keepalive = std::chrono::steady_clock::now();

    Http::Request request;
    request.url = mod.url;
    if (call.offset != 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(call.offset) + "-");
    request.connect_timeout_ms = Core::GetTimings().cdn_connect_timeout_ms;
    request.io_timeout_ms = Core::GetTimings().cdn_io_timeout_ms;
    request.max_redirects = 5;
    request.max_body = 8388608;
    request.on_response = [&call](int status, const Http::Response& response) {
        return OnCdnResponse(call, status, response);
    };
    request.on_data = [&call](const char* bytes, std::uint64_t count) { return OnCdnData(call, bytes, count); };
    request.should_stop = [] { return Session::CurrentState().terminate.load(); };

    Http::Response response;
    std::string error;
    const bool fetched = Http::Fetch(request, response, error);
    PartFile& sink = *call.sink;
    sink.Close();
    if (fetched && (response.status == 200 || response.status == 206) &&
        sink.written() == mod.file_size && !sink.write_failed()) {
        if (sink.Finish(mod, cache_path) == kStored) {
            VerifiedMods().insert(mod.file_name);
            return true;
        }
    } else if (sink.write_failed() || sink.written() >= mod.file_size) {
        sink.Remove();
    }
    // The transfer also stops at the run's end, which comes a moment before the session's: a
    // stop is no failure of the network to fall back from.
    if (!Session::Ending() && call.too_slow) {
        const Core::Timings& timings = Core::GetTimings();
        Log::Mods("CDN download of " + mod.file_name + " is slower than " +
                  std::to_string(timings.cdn_min_bytes_per_s.get()) + " bytes/s over " +
                  std::to_string(timings.cdn_slow_window_ms / 1000) + " s, falling back to server");
    } else if (!Session::Ending()) {
        Log::Mods("CDN download of " + mod.file_name + " failed, falling back to server");
    }
    return false;
}

}  // namespace ContentSync
