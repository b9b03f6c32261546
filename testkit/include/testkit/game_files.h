// The game server double's file transfer: files whose bytes come from a seeded generator (so a
// large file needs no disk), served on FileRequest as FileBegin plus the raw bytes, with the
// faults a real server shows: an ignored offset, a body cut by a close or a reset, a stall, a
// flipped byte, a refusal, a throttled or delayed answer. It also plays the queue: updates while
// the launcher downloads, then the grant and the Welcome once the launcher says its mods are ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/game_server.h"

namespace testkit {

// Byte i of a file with this seed.
void SeededBytes(std::uint64_t seed, std::uint64_t offset, std::uint8_t* out, std::size_t count);
// SHA-256 of the generated file, 64 lower-case hex digits.
std::string SeededSha256(std::uint64_t seed, std::uint64_t size);

enum class FileFault {
    None,
    IgnoreOffset,    // always sends the whole file without the partial bit
    CloseAfter,      // sends `cut_after` bytes of the body, then closes the connection
    ResetAfter,      // the same with a reset
    StallAfter,      // sends `cut_after` bytes, then nothing (until the client goes away)
    FlipFirst,       // one byte flipped on the first transfer of the file
    FlipAlways,      // one byte flipped on every transfer
    Refuse,          // FileRefused with `refuse_reason`
    BadFlags,        // FileBegin with `begin_flags` (and a start offset of 0 when bit 1 is set), no body
    PartialElsewhere,  // to a request with an offset: FileBegin partial from 0 with the whole size, no body
    RefuseSession,   // the session refusal (2/1) with `refusal_text` instead of FileBegin
};

struct ServedFile {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t seed = 1;
    FileFault fault = FileFault::None;
    std::uint64_t cut_after = 0;
    std::uint8_t refuse_reason = 3;
    std::uint8_t begin_flags = 0;
    std::string refusal_text = "refused by the server";
    std::string sha256() const { return SeededSha256(seed, size); }
};

struct FileServePlan {
    std::vector<ServedFile> files;
    int answer_delay_ms = 0;          // from each request's arrival to its FileBegin
    std::uint64_t bytes_per_second = 0;  // 0: as fast as the link takes them
    // Before the first answer, gather further requests for this long (to see pipelining).
    int gather_ms = 0;
    // Queue updates sent before the first answer (while the launcher downloads).
    std::vector<std::vector<std::uint8_t>> queue_updates_first;
    // On ModsReadyWhileQueued: these queue updates, then the grant and the Welcome.
    std::vector<std::vector<std::uint8_t>> queue_updates_when_ready;
    std::uint32_t welcome_client_id = 42;
};

// What the double saw, for the tests.
struct FileServeLog {
    std::mutex mutex;
    std::vector<std::string> requests;       // "name" or "name@offset"
    std::map<std::string, int> transfers;    // per file name
    std::uint64_t body_bytes = 0;            // raw file bytes sent
    int max_outstanding = 0;                 // requests read before the first answer
    bool mods_synced = false;
    bool ready_while_queued = false;
};

namespace steps {
// Serves files until ModsSynced arrives (true) or the connection ends (false).
GameStep ServeFiles(FileServePlan plan, std::shared_ptr<FileServeLog> log);
}  // namespace steps

}  // namespace testkit
