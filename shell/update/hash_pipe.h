// Feeds a verifier on threads of its own, so that hashing a download overlaps its transfer
// instead of adding to it: one thread computes the SHA-256, another the BLAKE2b-512, both over
// the same copies of the bytes. The copies live in a small fixed ring of buffers (the memory a
// download uses does not grow with its size); the producer waits while the ring is full.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/result.h"
#include "update/signature.h"

namespace update {

class HashPipe {
public:
    // Throws std::system_error when a hashing thread cannot start (no thread is left running).
    explicit HashPipe(ArtifactVerifier verifier, std::size_t buffers = 8, std::size_t buffer_size = 256 * 1024);
    ~HashPipe();
    HashPipe(const HashPipe&) = delete;
    HashPipe& operator=(const HashPipe&) = delete;

    void feed(std::string_view bytes);
    // Waits until every byte fed has been hashed, then finishes the verifier. A failure of a
    // hashing thread itself comes back as "the check was interrupted: " + its text.
    lib::Result<std::string> finish(const std::string& published_sha256, const ExpectedArtifact& expected);

private:
    static constexpr int kDigests = 2;
    struct Slot {
        std::string bytes;
        int users = 0;  // digests that have yet to read it
    };
    void run(int digest);
    void stop();

    ArtifactVerifier verifier_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> free_;
    std::deque<std::size_t> queued_[kDigests];
    bool closing_ = false;
    std::optional<std::string> failure_;
    std::thread workers_[kDigests];
};

}  // namespace update
