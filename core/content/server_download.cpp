// The server transfer: FileRequest, the FileBegin answer, and the raw file bytes that follow it
// on the TLS stream, streamed to the partial file by a writer thread so that the network and
// the disk work at the same time.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "content/download.h"
#include "content/mod_cache.h"
#include "content/mod_list.h"
#include "content/part_file.h"
#include "content/progress.h"
#include "link/body.h"
#include "link/catalogue.h"
#include "link/server_link.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace ContentSync {
namespace {

// One read of the body: a partial file left by a transfer that broke off holds whole reads only.
constexpr std::size_t kReadSize = 262144;
// A read goes to the writer in pieces as they arrive, and at most this many wait for the disk:
// a transfer holds a few hundred KiB however large the file, while the network and the disk
// still work at the same time.
constexpr std::size_t kPieceSize = 32768;
// With three chunks queued, one at the writer and one being filled, five buffers exist at most,
// about 160 KiB.
constexpr std::size_t kMaxQueuedChunks = 4;
constexpr const char* kCorrupted = "Received corrupted download confirmation, aborting download.";
constexpr const char* kMismatch = "Download announcement does not match the mod list, aborting download.";
constexpr const char* kEncrypted =
    "This server sends its mods encrypted, which this launcher no longer reads. The server needs an update, or "
    "[Content] Encrypt turned off.";

Session::State& State() { return Session::CurrentState(); }

// Shows the text, raises the terminate flag and gives kServerStop, so a failing branch can end the
// join in a single return.
int Stop(const std::string& shown) {
    UiState::SetDisconnected(shown);
    State().terminate.store(true);
    return kServerStop;
}

struct Chunk {
    std::vector<char> bytes;
    std::size_t length = 0;
};

// What the receiving thread and the writer share: `lock` guards queue, pool and done. Both sides
// wait on the one condition variable, the writer for a chunk and the receiver for room. The pool
// hands used buffers back, so steady transfer allocates nothing.
struct WriterState {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Chunk> queue;
    std::vector<std::vector<char>> pool;
    bool done = false;
};

void WriterThread(WriterState& state, PartFile& sink) {
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> guard(state.lock);
            state.wake.wait(guard, [&] { return !state.queue.empty() || state.done; });
            // An empty queue here means done was set. Chunks still queued at that moment are
            // written first, because the wait also returns for them.
            if (state.queue.empty()) return;
            chunk = std::move(state.queue.front());
            state.queue.pop_front();
        }
        // Wakes a receiver waiting for room. The lock is already released, so the slow disk write
        // below does not hold up the network.
        state.wake.notify_all();
        // A failed write leaves the sink failed; the chunks after it are taken unwritten, so
        // the receiver never blocks on a full queue while it drains the announced body.
        sink.Write(chunk.bytes.data(), chunk.length);
        std::lock_guard<std::mutex> guard(state.lock);
        state.pool.push_back(std::move(chunk.bytes));
    }
}

// The same size rule as SeedResume, without hashing or deleting anything.
bool PartialResumable(const std::filesystem::path& part, std::uint64_t file_size) {
    platform::FileStatus status;
    return platform::StatPath(part, status) == 0 && status.is_regular && status.size > 0 && status.size < file_size;
}

}  // namespace

// Any other reason reads as "cannot find", including the 0 the caller passes for an empty body.
std::string RefusalText(std::uint8_t reason, const Mod& mod) {
    if (reason == 1) return "Server refused " + mod.file_name + " (protected)";
    if (reason == 2) return "Server failed to read " + mod.file_name;
    return "Server cannot find " + mod.file_name;
}

// The body is the bare name; for a resume a zero byte and the offset follow, eight bytes with the
// lowest first. Offset 262144 is sent as 0, 0, 4 and five more zeros.
bool RequestFile(const Mod& mod, std::uint64_t offset) {
    std::vector<std::uint8_t> body(mod.file_name.begin(), mod.file_name.end());
    if (ResumeSupported() && offset != 0) {
        body.push_back(0);
        for (int i = 0; i < 8; ++i) body.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
    }
    return ServerLink::Send(Wire::Id::FileRequest, body);
}

// Takes the bytes from `offset` to the end of the mod off the stream and gives the sink's result,
// or kServerStop when the stream failed. `digest` must already cover the first `offset` bytes.
int ReceiveFileBody(const Mod& mod, const std::filesystem::path& cache_path, const std::string& label,
                    std::uint64_t offset, Sha256Context& digest) {
    PartFile sink(PartPathFor(cache_path), digest);
    // A failed open is not acted on here: the body is still read to its end, so the stream stands
    // at the next answer, and Finish reports the failure.
    sink.Open(offset);
    WriterState state;
    bool read_failed = false;
    std::uint64_t position = offset;
    {
        // The thread holds references to state and sink, so it must be joined before either is
        // used again or goes away.
        std::thread writer([&] { WriterThread(state, sink); });
        DownloadProgress progress(label, mod.file_name, mod.file_size, offset);
        const int stall_ms = Core::GetTimings().content_stall_ms;
        while (position < mod.file_size) {
            // A 600000-byte mod is read as 262144, 262144 and 75712 bytes; the last read arrives
            // in pieces of 32768, 32768 and 10176.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(mod.file_size - position, kReadSize));
            for (std::size_t done = 0; done < n;) {
                std::vector<char> buffer;
                {
                    std::unique_lock<std::mutex> guard(state.lock);
                    // Waiting before the read and not after it leaves further bytes with the
                    // connection while the disk is behind.
                    state.wake.wait(guard, [&] { return state.queue.size() < kMaxQueuedChunks; });
                    if (!state.pool.empty()) {
                        buffer = std::move(state.pool.back());
                        state.pool.pop_back();
                    }
                }
                const std::size_t piece = std::min(n - done, kPieceSize);
                buffer.resize(piece);
                bool stalled = false;
                if (!ServerLink::ReadExactWithin(buffer.data(), piece, stall_ms, stalled)) {
                    if (stalled) {
                        Log::Error("The server sent nothing for " + std::to_string(stall_ms / 1000) +
                                   " s during the download of " + mod.file_name);
                        UiState::SetDisconnected("The download of " + mod.file_name + " stalled");
                    }
                    Log::Error("The download of " + mod.file_name + " stopped short: expected " +
                               std::to_string(mod.file_size) + " bytes, got " + std::to_string(position));
                    // This only leaves the inner loop; the outer one tests the flag, so the writer
                    // is still told to finish and joined.
                    read_failed = true;
                    break;
                }
                {
                    std::lock_guard<std::mutex> guard(state.lock);
                    state.queue.push_back(Chunk{std::move(buffer), piece});
                }
                state.wake.notify_all();
                done += piece;
            }
            if (read_failed) break;
            // Moves on only after a complete read. If the third read breaks off after one piece,
            // the sink may hold 557056 bytes while position stays at 524288, the length to cut
            // back to.
            position += n;
            progress.Advance(n);
        }
        {
            std::lock_guard<std::mutex> guard(state.lock);
            // Set under the lock, so the writer cannot miss it between testing its condition and
            // going to sleep.
            state.done = true;
        }
        state.wake.notify_all();
        // From here on the sink belongs to this thread alone, which Close, CutTo and Finish need,
        // as the sink has no lock of its own.
        writer.join();
    }
    if (read_failed) {
        sink.Close();
        // The pieces of the read that broke off are cut off again: a clean partial file of whole
        // reads can be resumed by a later join.
        if (!sink.good() || !sink.CutTo(position)) sink.Remove();
        return kServerStop;
    }
    return sink.Finish(mod, cache_path);
}

// Sends the request unless that was done ahead, then checks the single answer before any file byte
// is read. `offset` must be the one that was requested and `digest` the one seeded for it.
int DownloadFromServer(JoinSide& join, const Mod& mod, const std::filesystem::path& cache_path,
                       const std::string& label, bool requested, std::uint64_t offset, Sha256Context& digest) {
    if (!requested && !RequestFile(mod, offset)) return kServerStop;
    Packet answer;
    if (!join.AwaitReply(answer) || State().terminate.load()) return kServerStop;
    // Here the server ends the join as a whole, not just this file: its text is the body, and it
    // is recorded as the reason before the terminate flag goes up.
    if (answer.Is(Wire::Id::ServerRefusal)) {
        const std::string reason(answer.body.begin(), answer.body.end());
        Session::SetReason(reason);
        State().end_kind.store(Session::EndKind::Refused);
        return Stop(reason);
    }
    if (answer.Is(Wire::Id::FileRefused)) return Stop(RefusalText(answer.body.empty() ? 0 : answer.body[0], mod));
    if (!answer.Is(Wire::Id::FileBegin)) {
        Log::Debug("expected FileBegin, got (" + std::to_string(answer.category) + ", " +
                   std::to_string(answer.sub_code) + ")");
        return Stop(kCorrupted);
    }
    std::uint8_t flags = 0;
    std::uint64_t size = 0;
    std::uint64_t start = 0;
    try {
        Wire::PacketReader reader(answer.body);
        flags = reader.ReadU8();
        size = reader.ReadU64();
        // The start offset is in the packet only when bit 1 is set, so the reader needs 17 bytes
        // then and 9 otherwise; too short a body throws.
        if (flags & 2) start = reader.ReadU64();
    } catch (const Wire::PacketError&) {
        return Stop(kCorrupted);
    }
    // Bit 0 marks an encrypted transfer, which gets its own text. Any bit above the two known ones
    // is refused, since its effect on the bytes that follow is unknown here.
    if (flags & 1) return Stop(kEncrypted);
    if (flags & 0xFC) return Stop(kCorrupted);
    if (flags & 2) {
        // In a partial answer size counts the remaining bytes: for a mod of 1000000 bytes resumed
        // at 262144 it must be 737856. Bounding size first keeps a sum that wraps past 2^64 from
        // matching.
        if (start == offset && size <= mod.file_size && start + size == mod.file_size) {
            return ReceiveFileBody(mod, cache_path, label, start, digest);
        }
        Log::Debug("FileBegin (partial) for " + mod.file_name + " says offset=" + std::to_string(start) +
                   " size=" + std::to_string(size));
        return Stop(kMismatch);
    }
    if (size != mod.file_size) {
        Log::Debug("FileBegin for " + mod.file_name + " says size=" + std::to_string(size));
        return Stop(kMismatch);
    }
    // A whole file restarts the digest even when an offset was asked for.
    digest = NewSha256();
    return ReceiveFileBody(mod, cache_path, label, 0, digest);
}

// Keeps up to four requests outstanding at the front of the queue, so the server can go on to the
// next file without waiting. With five plain jobs the first call sends four; once the front job is
// taken, the next call sends the fifth.
bool DownloadQueue::SendAhead() {
    int counted = 0;
    for (auto& job : jobs_) {
        if (counted >= 4) break;
        if (job.requested) {
            ++counted;
            continue;
        }
        // Stops at this job and does not skip it: a later job requested before it would be
        // answered out of queue order. A job with a url or a resumable partial file is handled by
        // Run when it reaches the front.
        if (job.mod->HasUrl()) break;
        const auto part = PartPathFor(CachePath(*job.mod));
        if (PartialResumable(part, job.mod->file_size)) break;
        // Whatever is left at the name cannot be resumed, and this request asks for the whole
        // file.
        platform::RemoveFile(part);
        if (!RequestFile(*job.mod, 0)) {
            State().terminate.store(true);
            return false;
        }
        job.requested = true;
        job.offset = 0;
        job.digest = NewSha256();
        ++counted;
    }
    return true;
}

// Works through the queue from the front, giving each mod at most two attempts. True means the
// queue was emptied and the join was not ended meanwhile.
bool DownloadQueue::Run(int total) {
    Session::State& state = State();
    while (!jobs_.empty()) {
        if (Session::Ending()) return false;
        // Runs before the front job is taken, so that job itself may be requested here;
        // job.requested below then skips the url and the partial file.
        if (ResumeSupported() && !SendAhead()) return false;
        DownloadJob job = std::move(jobs_.front());
        jobs_.pop_front();
        const Mod& mod = *job.mod;
        const std::string label = ProgressLabel(mod, job.index, total);
        const auto cache_path = CachePath(mod);
        if (job.attempt == 1) {
            Log::Mods("downloading " + mod.file_name + " (" + std::to_string(job.index) + "/" + std::to_string(total) +
                      ", " + MegabytesText(mod.file_size) + " MB)");
        } else {
            Log::Mods(mod.file_name + " failed verification, downloading it once more");
        }
        if (!job.requested) {
            // The url is tried on the first attempt only; the repeat goes to the server.
            if (job.attempt == 1 && mod.HasUrl()) {
                if (DownloadFromUrl(mod, cache_path, label)) continue;
                if (Session::Ending()) return false;  // a stop, not a fall-back
            }
            if (ResumeSupported()) {
                SeedResume(PartPathFor(cache_path), mod.file_size, job.digest, job.offset);
            } else {
                // Without resume support a partial file is of no use, so the whole mod is
                // requested and hashed from byte 0.
                platform::RemoveFile(PartPathFor(cache_path));
                job.offset = 0;
                job.digest = NewSha256();
            }
        }
        const int result = DownloadFromServer(join_, mod, cache_path, label, job.requested, job.offset, job.digest);
        if (result == kServerStored) {
            VerifiedMods().insert(mod.file_name);
            continue;
        }
        if (result == kServerStop) {
            // Not every kServerStop came through Stop: a failed send or a broken body has not
            // raised the flag yet.
            state.terminate.store(true);
            return false;
        }
        // A mismatch and a failed write both come after the whole body was read, so the link can
        // still be used for another attempt.
        if (result == kServerMismatch) {
            Log::Error(mod.file_name + " does not match its sha256 after the download");
        } else {
            const std::u8string text = cache_path.u8string();
            Log::Error("Could not write " + std::string(text.begin(), text.end()) + " completely");
        }
        if (job.attempt == 2) {
            Log::Error("Mod '" + mod.file_name + "' failed verification twice, giving up");
            UiState::SetDisconnected("Failed to verify \"" + mod.file_name + "\"");
            state.terminate.store(true);
            return false;
        }
        DownloadJob repeat;
        repeat.mod = job.mod;
        repeat.index = job.index;
        repeat.attempt = 2;
        // Behind every outstanding request, so the answers keep arriving in request order.
        auto at = jobs_.begin();
        while (at != jobs_.end() && at->requested) ++at;
        // With B and C requested and D not, a failed A is put between C and D. In front of B it
        // would take B's answer for its own.
        jobs_.insert(at, std::move(repeat));
    }
    // The flag can also be raised while the last mod is being stored, so an empty queue alone is
    // not success.
    return !state.terminate.load();
}

}  // namespace ContentSync
