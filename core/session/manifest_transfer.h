// The transfer of a reference manifest from the game server: asked for by id, sent in numbered
// chunks and closed by the id once more; checked for order, size, total and SHA-256, then
// cached and parsed. During the handshake the transfer reads the server link itself; during the
// session the relay's dispatcher hands the packets over and the transfer waits for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "integrity/manifest.h"
#include "link/packet.h"

namespace Join {

inline constexpr std::size_t kManifestChunkMaxBytes = 32768;
inline constexpr std::size_t kManifestTransferMaxBytes = 67108864;
inline constexpr const char* kDownloadingManifestDetail = "Downloading the server's integrity manifest";

struct TransferRecord {
    std::string id;
    std::string bytes;
    std::uint32_t chunk_count = 0;  // 0 until the first chunk fixes it
    std::uint32_t next_chunk = 0;
    bool finished = false;
    std::string error;

    bool Done() const { return finished || !error.empty(); }
};

// Applies a ManifestChunk or ManifestEnd to the record; every other packet is ignored, and so is
// everything once the record is finished or failed.
void ReceiveManifestChunks(TransferRecord& record, const Packet& packet);

// The session's one in-session transfer: a mutex, its condition variable and the current
// record (none, or one). One per run (the run object owns it).
struct ManifestTransfer {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<TransferRecord> current;
};
ManifestTransfer& Transfers();

// The router's half: under the transfer's mutex, applies the packet to the current transfer and
// wakes its waiter. False when no transfer is current (the packet is then dropped).
bool ApplyToCurrentTransfer(const Packet& packet);
// Wakes a waiting transfer so it looks at its stop flag again. The notify happens under the
// transfer's mutex: a waiter between its check of the flag and its wait cannot miss it.
void WakeManifestTransfer();
// Drops the current transfer (the session's verification stopped); a waiter then fails.
void DiscardManifestTransfer();

bool FetchReferenceManifest(const std::string& id, bool handshake_mode, const std::atomic<bool>* stop,
                            std::string& bytes, std::string& error);
// From the cache, else from the server; parsed. Empty with the reason in `error` on failure.
std::shared_ptr<const Integrity::Manifest> ObtainReferenceManifest(const std::string& id, bool handshake_mode,
                                                                   const std::atomic<bool>* stop, std::string& error);

}  // namespace Join
