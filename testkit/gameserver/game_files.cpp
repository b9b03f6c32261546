#include "testkit/game_files.h"

#include <chrono>
#include <deque>
#include <thread>

#include <openssl/evp.h>

#include "testkit/game_handshake.h"

namespace testkit {
namespace {

std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Small enough that the double's own buffers (this piece and its copy waiting to be written)
// stay a small part of what a benchmark of the launcher's memory counts in the same process.
constexpr std::size_t kPiece = 65536;

std::vector<std::uint8_t> U64(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

struct Request {
    std::string name;
    bool has_offset = false;
    std::uint64_t offset = 0;
};

Request ParseRequest(const std::vector<std::uint8_t>& body) {
    Request r;
    // name, then optionally 0x00 and a u64 offset: the name holds no NUL.
    if (body.size() >= 9 && body[body.size() - 9] == 0) {
        r.name.assign(body.begin(), body.end() - 9);
        r.has_offset = true;
        for (int i = 0; i < 8; ++i) r.offset |= static_cast<std::uint64_t>(body[body.size() - 8 + static_cast<std::size_t>(i)]) << (8 * i);
    } else {
        r.name.assign(body.begin(), body.end());
    }
    return r;
}

}  // namespace

void SeededBytes(std::uint64_t seed, std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = Mix(seed * 0x100000001B3ull + at / 8);
        for (std::uint64_t b = at % 8; b < 8 && i < count; ++b, ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

std::string SeededSha256(std::uint64_t seed, std::uint64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<std::uint8_t> buffer(kPiece);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        SeededBytes(seed, at, buffer.data(), n);
        EVP_DigestUpdate(ctx, buffer.data(), n);
        at += n;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

namespace steps {
namespace {

// One answer: FileBegin and the body, with the file's fault. False ends the connection's script.
bool Answer(GameConnection& c, const FileServePlan& plan, FileServeLog& log, const Request& request) {
    const ServedFile* file = nullptr;
    for (const auto& f : plan.files)
        if (f.name == request.name) file = &f;
    if (!file) return c.WriteFrame(game_wire::Id(3, 5), std::vector<std::uint8_t>{3});
    if (file->fault == FileFault::Refuse) return c.WriteFrame(game_wire::Id(3, 5), std::vector<std::uint8_t>{file->refuse_reason});
    if (file->fault == FileFault::RefuseSession) return c.WriteFrame(game_wire::Id(2, 1), game_wire::Bytes(file->refusal_text));
    if (file->fault == FileFault::BadFlags || (file->fault == FileFault::PartialElsewhere && request.has_offset)) {
        // An announcement the launcher must refuse: no body follows, and the connection stays
        // open so that the refusal, not a lost link, ends the join.
        const bool bad_flags = file->fault == FileFault::BadFlags;
        const std::uint8_t flags = bad_flags ? file->begin_flags : 2;
        std::vector<std::uint8_t> begin{flags};
        const auto size = U64(file->size);
        begin.insert(begin.end(), size.begin(), size.end());
        if (flags & 2) {
            const auto zero = U64(0);
            begin.insert(begin.end(), zero.begin(), zero.end());
        }
        if (!c.WriteFrame(game_wire::Id(3, 4), begin)) return false;
        c.Hold(-1);
        return false;
    }
    int transfer = 0;
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        transfer = ++log.transfers[file->name];
    }
    const bool partial = request.has_offset && request.offset > 0 && file->fault != FileFault::IgnoreOffset &&
                         request.offset < file->size;
    const std::uint64_t start = partial ? request.offset : 0;
    std::vector<std::uint8_t> begin{static_cast<std::uint8_t>(partial ? 2 : 0)};
    const auto size = U64(file->size - start);
    begin.insert(begin.end(), size.begin(), size.end());
    if (partial) {
        const auto off = U64(start);
        begin.insert(begin.end(), off.begin(), off.end());
    }
    if (!c.WriteFrame(game_wire::Id(3, 4), begin)) return false;
    const bool cut = file->fault == FileFault::CloseAfter || file->fault == FileFault::ResetAfter ||
                     file->fault == FileFault::StallAfter;
    const bool flip = file->fault == FileFault::FlipAlways || (file->fault == FileFault::FlipFirst && transfer == 1);
    const std::uint64_t flip_at = file->size / 2;
    std::vector<std::uint8_t> buffer(kPiece);
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    for (std::uint64_t at = start; at < file->size;) {
        std::uint64_t n = std::min<std::uint64_t>(kPiece, file->size - at);
        if (cut) {
            if (sent >= file->cut_after) break;
            n = std::min<std::uint64_t>(n, file->cut_after - sent);
        }
        SeededBytes(file->seed, at, buffer.data(), static_cast<std::size_t>(n));
        if (flip && flip_at >= at && flip_at < at + n) buffer[static_cast<std::size_t>(flip_at - at)] ^= 0x01;
        if (!c.WriteRaw(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) return false;
        at += n;
        sent += n;
        {
            std::lock_guard<std::mutex> guard(log.mutex);
            log.body_bytes += n;
        }
        if (plan.bytes_per_second > 0) {
            const auto due = started + std::chrono::microseconds(sent * 1000000 / plan.bytes_per_second);
            std::this_thread::sleep_until(due);
        }
    }
    switch (file->fault) {
        case FileFault::CloseAfter:
            c.Close(false);
            return false;
        case FileFault::ResetAfter:
            c.Reset();
            return false;
        case FileFault::StallAfter:
            c.Hold(-1);
            return false;
        default:
            return true;
    }
}

using Clock = std::chrono::steady_clock;

// A request as the double read it: its arrival starts its answer delay, so that requests sent
// ahead wait out their delays side by side, as with a server whose latency is per request.
struct PendingRequest {
    Request request;
    Clock::time_point arrived;
};

enum class Taken { Request, Other, Synced, Failed };

// One frame of the client while files are served. Requests are queued (and counted towards the
// outstanding ones until the first answer); ModsSynced ends the serving; ModsReadyWhileQueued
// gets the queue's last updates, the grant and the Welcome; anything else is passed over.
Taken Take(GameConnection& c, const FileServePlan& plan, FileServeLog& log, std::deque<PendingRequest>& pending,
           bool first, const GameFrame& frame) {
    if (frame.id() == game_wire::Id(3, 3)) {
        pending.push_back(PendingRequest{ParseRequest(frame.body), Clock::now()});
        const auto& r = pending.back().request;
        std::lock_guard<std::mutex> guard(log.mutex);
        log.requests.push_back(r.has_offset ? r.name + "@" + std::to_string(r.offset) : r.name);
        if (first) log.max_outstanding = std::max<int>(log.max_outstanding, static_cast<int>(pending.size()));
        return Taken::Request;
    }
    if (frame.id() == game_wire::Id(3, 6)) {
        std::lock_guard<std::mutex> guard(log.mutex);
        log.mods_synced = true;
        return Taken::Synced;
    }
    if (frame.id() == game_wire::Id(3, 9)) {
        {
            std::lock_guard<std::mutex> guard(log.mutex);
            log.ready_while_queued = true;
        }
        for (const auto& update : plan.queue_updates_when_ready)
            if (!c.WriteFrame(game_wire::Id(1, 17), update)) return Taken::Failed;
        if (!c.WriteFrame(game_wire::Id(1, 18), {})) return Taken::Failed;
        if (!c.WriteFrame(game_wire::Id(1, 2), game_wire::WelcomeBody(plan.welcome_client_id))) return Taken::Failed;
        return Taken::Other;
    }
    return Taken::Other;
}

}  // namespace

GameStep ServeFiles(FileServePlan plan, std::shared_ptr<FileServeLog> log) {
    return [plan = std::move(plan), log](GameConnection& c) {
        std::deque<PendingRequest> pending;
        bool first = true;
        GameFrame frame;
        for (;;) {
            if (pending.empty()) {
                if (!c.ReadFrame(frame, 60000)) return false;
                const Taken taken = Take(c, plan, *log, pending, first, frame);
                if (taken == Taken::Synced) return true;
                if (taken == Taken::Failed) return false;
                // Before the first answer, further requests are gathered while they keep coming.
                while (first && plan.gather_ms > 0 && !pending.empty()) {
                    if (!c.ReadFrame(frame, plan.gather_ms)) break;
                    const Taken next = Take(c, plan, *log, pending, first, frame);
                    if (next == Taken::Synced) return true;
                    if (next == Taken::Failed) return false;
                    if (next == Taken::Other && frame.id() != game_wire::Id(3, 9)) break;
                }
                if (pending.empty()) continue;
            }
            // Every frame already waiting is taken in before the answer, so each request is stamped
            // when it came rather than when its turn comes.
            while (c.ReadFrame(frame, 0)) {
                const Taken taken = Take(c, plan, *log, pending, first, frame);
                if (taken == Taken::Synced) return true;
                if (taken == Taken::Failed) return false;
            }
            if (pending.empty()) continue;
            if (first) {
                for (const auto& update : plan.queue_updates_first)
                    if (!c.WriteFrame(game_wire::Id(1, 17), update)) return false;
            }
            const auto due = pending.front().arrived + std::chrono::milliseconds(plan.answer_delay_ms);
            for (auto now = Clock::now(); now < due && !c.stopping(); now = Clock::now()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
                if (!c.ReadFrame(frame, static_cast<int>(left))) continue;
                const Taken taken = Take(c, plan, *log, pending, first, frame);
                if (taken == Taken::Synced) return true;
                if (taken == Taken::Failed) return false;
            }
            first = false;
            const Request request = pending.front().request;
            pending.pop_front();
            if (!Answer(c, plan, *log, request)) return false;
        }
    };
}

}  // namespace steps
}  // namespace testkit
