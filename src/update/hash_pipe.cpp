/*
 * Hashes a stream on a worker thread while the caller is still delivering it. feed copies bytes
 * into buffers from free_ and queues them in full_; run takes them in order, updates verifier_ and
 * returns them to free_, so a slow worker holds feed back. mutex_ guards both queues, and finish,
 * called after the last feed, drains the rest before the verdict.
 */
#include "update/hash_pipe.h"

#include <exception>

namespace update {

HashPipe::HashPipe(ArtifactVerifier verifier, std::size_t buffers, std::size_t buffer_size)
    : verifier_(std::move(verifier)) {
    for (std::size_t i = 0; i < buffers; ++i) {
        free_.emplace_back();
        free_.back().reserve(buffer_size);
    }
    worker_ = std::thread([this] { run(); });
}

HashPipe::~HashPipe() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void HashPipe::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        std::string buffer;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !free_.empty() || failure_; });
            // The worker has stopped: the remaining bytes are dropped, and finish reports the
            // failure.
            if (failure_) return;
            buffer = std::move(free_.back());
            free_.pop_back();
        }
        // At least one byte, so the loop advances; with capacity 65536, 150000 bytes go as 65536,
        // 65536 and 18928.
        const std::size_t take = std::min(bytes.size(), std::max<std::size_t>(buffer.capacity(), 1));
        buffer.assign(bytes.data(), take);
        bytes.remove_prefix(take);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            full_.push_back(std::move(buffer));
        }
        changed_.notify_all();
    }
}

void HashPipe::run() {
    try {
        for (;;) {
            std::string buffer;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !full_.empty() || closing_; });
                // Closing ends the loop only once full_ is empty, so buffers already queued are
                // still hashed.
                if (full_.empty()) return;
                buffer = std::move(full_.front());
                full_.pop_front();
            }
            // Outside the lock, so feed can fill another buffer meanwhile.
            verifier_.update(buffer);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                free_.push_back(std::move(buffer));
            }
            changed_.notify_all();
        }
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = e.what();
        changed_.notify_all();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = "unknown error";
        changed_.notify_all();
    }
}

lib::Result<std::string> HashPipe::finish(const std::string& published_sha256, const ExpectedArtifact& expected) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    // Read without the lock: after the join no worker can write it.
    if (failure_) return lib::fail("the check was interrupted: " + *failure_);
    return verifier_.finish(published_sha256, expected);
}

}  // namespace update
