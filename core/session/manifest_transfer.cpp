/*
 * Gets the reference integrity manifest that a server names by its SHA-256, from the cache folder
 * or else over the server link, and parses it. During the handshake the fetch reads the link
 * itself; in a running session it waits on the shared `ManifestTransfer` while the link's packets
 * are handed in through `ApplyToCurrentTransfer`. Both ways feed a `TransferRecord` through the
 * same checks: chunks in order, limits on size, and a digest equal to the id. That record is
 * shared between threads only in the session case, where the transfer's mutex guards it.
 */
#include "session/manifest_transfer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "integrity/digest.h"
#include "integrity/paths.h"
#include "base/run_part.h"
#include "link/body.h"
#include "link/catalogue.h"
#include "link/server_link.h"
#include "base/end.h"
#include "session/join.h"
#include "base/log.h"
#include "base/options.h"
#include "session/session.h"
#include "base/session_state.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Join {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kSilenceError = "the server sent nothing for 30 s during the manifest transfer";

// The division drops the rest of a second: 600000 ms reads as "600 s", 90500 ms as "90 s".
std::string OverallError() {
    return "the manifest transfer did not finish within " +
           std::to_string(Core::GetTimings().manifest_transfer_total_ms / 1000) + " s";
}

// Puts the interface back as it was before an in-session transfer, unless something else has
// changed it meanwhile; also when the fetch is left by an exception.
class RestoreUiState {
public:
    // Takes the snapshot at construction, so the object must exist before the transfer's own
    // detail is set. Unarmed, it neither reads nor writes the interface.
    explicit RestoreUiState(bool armed) : armed_(armed) {
        if (armed_) code_ = UiState::Get(detail_);
    }
    ~RestoreUiState() {
        if (!armed_) return;
        try {
            std::string now;
            if (UiState::Get(now) == UiState::Loading && now == kDownloadingManifestDetail) UiState::Set(code_, detail_);
        } catch (...) {
            // A destructor must not throw; the interface then keeps the transfer's detail.
        }
    }
    RestoreUiState(const RestoreUiState&) = delete;
    RestoreUiState& operator=(const RestoreUiState&) = delete;

private:
    bool armed_;
    std::uint8_t code_ = UiState::Idle;
    std::string detail_;
};

// Adds one chunk or sets `record.error`. An error is final for the transfer, since
// `ReceiveManifestChunks` passes nothing more to a record that is done.
void ApplyChunk(TransferRecord& record, const Packet& packet) {
    // The chunk's index and the chunk count take four bytes each, ahead of the data.
    if (packet.body.size() < 8) {
        record.error = "malformed manifest frame: packet body truncated";
        return;
    }
    Wire::PacketReader reader(packet.body);
    const std::uint32_t index = reader.ReadU32();
    const std::uint32_t count = reader.ReadU32();
    const auto data = reader.ReadRest();
    // Indexes start at 0, so a count of 3 allows 0 to 2.
    if (count == 0 || index >= count) {
        record.error = "chunk " + std::to_string(index) + " of " + std::to_string(count) + " makes no sense";
        return;
    }
    // A count of 0 in the record means that no chunk has come yet. The first one fixes the count,
    // and the later ones must repeat it.
    if (record.chunk_count == 0) {
        record.chunk_count = count;
    } else if (count != record.chunk_count) {
        record.error = "the chunk count changed during the transfer";
        return;
    }
    // Chunks are appended as they come, so they must come in order. After chunks 0 and 1 the
    // record expects 2; a second 1 is an error just as an early 3 is.
    if (index != record.next_chunk) {
        record.error = "chunk " + std::to_string(index) + " arrived where " + std::to_string(record.next_chunk) +
                       " was expected";
        return;
    }
    if (data.size() > kManifestChunkMaxBytes) {
        record.error = "a chunk is larger than the protocol allows";
        return;
    }
    // Checked before the append, so that the buffer does not grow past the limit whatever chunk
    // count the server announced.
    if (record.bytes.size() + data.size() > kManifestTransferMaxBytes) {
        record.error = "the manifest is larger than " + std::to_string(kManifestTransferMaxBytes >> 20) + " MB";
        return;
    }
    record.bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++record.next_chunk;
}

// Accepts the end of the transfer only if the server names the requested manifest, all announced
// chunks have arrived and the bytes hash to the id. Only then is the record marked as finished.
void ApplyEnd(TransferRecord& record, const Packet& packet) {
    const std::string named(packet.body.begin(), packet.body.end());
    std::string checked;
    if (!Integrity::IsSha256Hex(named, checked) || checked != named || named != record.id) {
        record.error = "the server finished a transfer of a different manifest";
        return;
    }
    // Without the test for 0, an end frame ahead of any chunk would pass, as both counters would
    // be 0.
    if (record.chunk_count == 0 || record.next_chunk != record.chunk_count) {
        record.error = "the server finished the transfer after " + std::to_string(record.next_chunk) + " of " +
                       std::to_string(record.chunk_count) + " chunks";
        return;
    }
    const std::string digest = Integrity::Sha256HexOf(record.bytes);
    if (digest != record.id) {
        record.error = "the manifest received hashes to " + digest + ", not to " + record.id;
        // The rejected bytes are of no more use, and the record may live on until the waiting
        // fetch picks up the error.
        record.bytes.clear();
        record.bytes.shrink_to_fit();
        return;
    }
    record.finished = true;
}

// Meant for a record that is done: an empty error then stands for success. `bytes` is left
// untouched on failure.
bool FinishedWith(const TransferRecord& record, std::string& bytes, std::string& error) {
    if (!record.error.empty()) {
        error = record.error;
        return false;
    }
    bytes = record.bytes;
    return true;
}

// Runs on the thread that reads the link, so the record is local and needs no lock. Queue updates
// and pongs may come between the chunks; other packets end the fetch.
bool FetchDuringHandshake(const std::string& id, std::string& bytes, std::string& error) {
    TransferRecord record;
    record.id = id;
    const auto& timings = Core::GetTimings();
    const auto overall = Clock::now() + std::chrono::milliseconds(timings.manifest_transfer_total_ms);
    for (;;) {
        // Looked at before the clock, so a transfer whose last frame came in just before the
        // overall limit still counts.
        if (record.Done()) return FinishedWith(record, bytes, error);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overall - Clock::now()).count();
        if (left <= 0) {
            error = OverallError();
            return false;
        }
        Packet packet;
        bool timed_out = false;
        // Waits for the shorter of the two limits, and a time-out is put down to the one that was
        // used. With a silence limit of 30000 ms and 5000 ms left overall, the wait is 5000 ms and
        // the overall limit is named; with 100000 ms left it is 30000 ms and the silence is named.
        // Each packet received starts a new silence wait, pongs included.
        const int wait = static_cast<int>(std::min<long long>(left, timings.manifest_silence_ms));
        if (!ServerLink::ReceivePacketWithin(packet, wait, timed_out)) {
            if (timed_out)
                error = wait < timings.manifest_silence_ms ? OverallError() : kSilenceError;
            else
                error = "connection lost during the manifest transfer";
            return false;
        }
        std::string reason;
        // Ends the join as `CheckRefused` would, but keeps the reason, which also becomes the
        // error of this fetch.
        if (TakeRefusalReason(packet, reason)) {
            Session::CurrentState().end_kind.store(Session::EndKind::Refused);
            UiState::SetDisconnected(reason);
            DropConnection();
            Session::SendNotice(reason);
            error = reason;
            return false;
        }
        // Sub-code 13 carries a chunk and 14 the end of the transfer.
        if (packet.category == 1 && (packet.sub_code == 13 || packet.sub_code == 14)) {
            ReceiveManifestChunks(record, packet);
        } else if (packet.Is(Wire::Id::QueuePosition)) {
            OnQueueUpdate(packet);
        } else if (!packet.Is(Wire::Id::Pong)) {
            error = "the server sent something other than the manifest (" + std::to_string(packet.category) + ", " +
                    std::to_string(packet.sub_code) + ")";
            return false;
        }
    }
}

// `stop` may be null; then only the end of the session counts.
bool StopSeen(const std::atomic<bool>* stop) {
    return Session::Ending() || (stop && stop->load());
}

// Expects `FetchReferenceManifest` to have put a record in place. Each round of the outer loop
// notes the size received so far and opens a new silence window; the inner loop waits until the
// size changes, the record is done or something ends the fetch. The mutex is held throughout,
// except while the condition waits.
bool FetchDuringSession(const std::atomic<bool>* stop, std::string& bytes, std::string& error) {
    ManifestTransfer& transfer = Transfers();
    const auto& timings = Core::GetTimings();
    const auto overall = Clock::now() + std::chrono::milliseconds(timings.manifest_transfer_total_ms);
    std::unique_lock<std::mutex> lock(transfer.mutex);
    bool failed = false;
    for (;;) {
        if (!transfer.current) {
            // Discarded by the session's end while this fetch waited.
            error = "the session ended during the manifest transfer";
            failed = true;
            break;
        }
        const std::size_t noted = transfer.current->bytes.size();
        const auto window = Clock::now() + std::chrono::milliseconds(timings.manifest_silence_ms);
        const auto deadline = std::min(window, overall);
        bool progressed = false;
        while (!failed) {
            if (StopSeen(stop) || !transfer.current) {
                error = "the session ended during the manifest transfer";
                failed = true;
            } else if (transfer.current->Done()) {
                // Leaves `progressed` false, which together with `failed` being false ends the
                // outer loop as a completed transfer.
                break;
            } else if (transfer.current->bytes.size() != noted) {
                progressed = true;
                break;
            } else if (Clock::now() >= deadline) {
                error = deadline == overall ? OverallError() : kSilenceError;
                failed = true;
            } else {
                // Slices, so that the terminate flag and the run's end (which notify nothing) are
                // seen within one slice.
                const auto slice = std::chrono::milliseconds(std::max(1, timings.poll_slice_ms.get()));
                transfer.changed.wait_until(lock, std::min(deadline, Clock::now() + slice));
            }
        }
        if (failed || !progressed) break;
    }
    // Taken out under the lock, so that frames arriving later find no transfer and the bytes can
    // be copied without holding up the link. The pointer can be null after a discard, but `failed`
    // is set in that case and the function returns before using it.
    std::unique_ptr<TransferRecord> record = std::move(transfer.current);
    lock.unlock();
    if (failed) return false;
    return FinishedWith(*record, bytes, error);
}

// Counts 1048576 bytes to the megabyte: 1572864 bytes give "1.5".
std::string MegabytesText(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

}  // namespace

void ReceiveManifestChunks(TransferRecord& record, const Packet& packet) {
    // A record that is done ignores further frames, so the first error is kept and a finished
    // manifest cannot grow.
    if (record.Done() || packet.category != 1) return;
    if (packet.sub_code == 13)
        ApplyChunk(record, packet);
    else if (packet.sub_code == 14)
        ApplyEnd(record, packet);
}

ManifestTransfer& Transfers() { return Core::RunPart<ManifestTransfer>::Current(); }

// False means that no transfer is waiting and the packet was not used. A waiting fetch is woken
// after each packet, including one that set an error.
bool ApplyToCurrentTransfer(const Packet& packet) {
    ManifestTransfer& transfer = Transfers();
    std::lock_guard<std::mutex> lock(transfer.mutex);
    if (!transfer.current) return false;
    ReceiveManifestChunks(*transfer.current, packet);
    transfer.changed.notify_all();
    return true;
}

// Changes no state: the waiting fetch wakes, checks its stop conditions again and goes back to
// sleep if none holds.
void WakeManifestTransfer() {
    ManifestTransfer& transfer = Transfers();
    std::lock_guard<std::mutex> lock(transfer.mutex);
    transfer.changed.notify_all();
}

// A fetch that is waiting finds the record gone and reports that the session ended.
void DiscardManifestTransfer() {
    ManifestTransfer& transfer = Transfers();
    std::lock_guard<std::mutex> lock(transfer.mutex);
    transfer.current.reset();
    transfer.changed.notify_all();
}

bool FetchReferenceManifest(const std::string& id, bool handshake_mode, const std::atomic<bool>* stop,
                            std::string& bytes, std::string& error) {
    // Has to come before the next line, which overwrites the detail that is to be restored. In
    // handshake mode nothing is put back.
    const RestoreUiState restore(!handshake_mode);
    UiState::Set(UiState::Loading, kDownloadingManifestDetail);
    Log::Net("asking the server for its integrity manifest " + id);
    // The record must be in place before the request goes out. The answer is delivered by another
    // thread and may arrive at once; without a record, `ApplyToCurrentTransfer` would turn the
    // first chunks away.
    if (!handshake_mode) {
        ManifestTransfer& transfer = Transfers();
        std::lock_guard<std::mutex> lock(transfer.mutex);
        transfer.current = std::make_unique<TransferRecord>();
        transfer.current->id = id;
    }
    const std::vector<std::uint8_t> request(id.begin(), id.end());
    if (!ServerLink::Send(Wire::Id::ManifestRequest, request)) {
        if (!handshake_mode) {
            ManifestTransfer& transfer = Transfers();
            std::lock_guard<std::mutex> lock(transfer.mutex);
            // No answer will come, so the record is removed again and does not pass for a running
            // transfer.
            transfer.current.reset();
        }
        error = "connection lost while requesting the manifest";
        return false;
    }
    return handshake_mode ? FetchDuringHandshake(id, bytes, error) : FetchDuringSession(stop, bytes, error);
}

// Returns null with the reason in `error` when the fetch or the parsing fails. `stop` matters only
// outside the handshake, because the handshake fetch does not look at it.
std::shared_ptr<const Integrity::Manifest> ObtainReferenceManifest(const std::string& id, bool handshake_mode,
                                                                   const std::atomic<bool>* stop, std::string& error) {
    const auto cache = Core::CacheFolder();
    std::string bytes;
    if (Integrity::LoadCachedManifest(cache, id, bytes)) {
        Log::Debug("(Integrity) reference manifest " + id + " found in the cache");
    } else {
        if (!FetchReferenceManifest(id, handshake_mode, stop, bytes, error)) return {};
        Log::Net("received the server's integrity manifest " + id + " (" + MegabytesText(bytes.size()) + " MB)");
        // A failed write to the cache costs only another download next time; the manifest in
        // memory is used all the same.
        if (!Integrity::SaveManifestCache(cache, id, bytes))
            Log::Debug("(Integrity) could not cache the manifest; it will be fetched again next time");
    }
    auto manifest = std::make_shared<Integrity::Manifest>();
    if (!Integrity::ParseManifest(bytes, *manifest, error)) return {};
    Log::Debug("(Integrity) reference " + id + ": game " + manifest->game + ", " + std::to_string(manifest->root.size()) +
               " files, " + std::to_string(manifest->archives.size()) + " archives, " +
               std::to_string(manifest->volatile_globs.size()) + " volatile patterns");
    return manifest;
}

}  // namespace Join
