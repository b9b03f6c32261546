/*
 * Passes bytes from one producer to two hashing threads through reused slots. feed copies bytes
 * into a free slot and queues its index for both workers; the worker that finishes with it last
 * returns it to free_. mutex_ guards the queues, the free list, the user counts and the flags,
 * while slot contents are read and filled outside it. Call feed any number of times, then finish
 * once; a later feed would have no worker to empty its slots.
 */
#include "update/hash_pipe.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "update/testing.h"

namespace update {
namespace {

// While true, the constructor throws in place of starting the second worker, which exercises the
// cleanup of the first. It is global and stays set until cleared.
std::atomic<bool> g_second_thread_fails{false};

}  // namespace

namespace testing {
void set_hash_thread_fails(bool fails) { g_second_thread_fails = fails; }
}  // namespace testing

// Zero buffers or a zero size is raised to 1, as feed could otherwise never move forward.
HashPipe::HashPipe(ArtifactVerifier verifier, std::size_t buffers, std::size_t buffer_size)
    : verifier_(std::move(verifier)), slots_(std::max<std::size_t>(buffers, 1)) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        slots_[i].bytes.reserve(std::max<std::size_t>(buffer_size, 1));
        free_.push_back(i);
    }
    try {
        for (int d = 0; d < kDigests; ++d) {
            if (d == 1 && g_second_thread_fails)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "could not start a thread");
            workers_[d] = std::thread([this, d] { run(d); });
        }
    } catch (...) {
        // A thread that could not start (std::thread throws): the one that did is ended and
        // joined before the members go, as a joinable thread destroyed ends the process.
        stop();
        throw;
    }
}

HashPipe::~HashPipe() { stop(); }

// Can run twice, from finish and then the destructor: joined threads are skipped.
void HashPipe::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
}

void HashPipe::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !free_.empty() || failure_; });
            // The bytes are dropped silently; finish reports the failure.
            if (failure_) return;
            slot = free_.back();
            free_.pop_back();
        }
        // A free slot is read by no digest: it is ours to fill without the lock.
        std::string& buffer = slots_[slot].bytes;
        const std::size_t take = std::min(bytes.size(), buffer.capacity());
        buffer.assign(bytes.data(), take);
        bytes.remove_prefix(take);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The count and both queue entries are set under one lock, so no worker can count down
            // before it is 2.
            slots_[slot].users = kDigests;
            for (auto& q : queued_) q.push_back(slot);
        }
        changed_.notify_all();
    }
}

// One worker per digest takes slots in queue order, which keeps the bytes in sequence.
void HashPipe::run(int digest) {
    try {
        for (;;) {
            std::size_t slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !queued_[digest].empty() || closing_ || failure_; });
                // closing_ alone does not end the loop: queued slots are hashed first. A failure
                // ends both workers at once.
                if (failure_ || queued_[digest].empty()) return;
                slot = queued_[digest].front();
                queued_[digest].pop_front();
            }
            // Both digests read the slot at once; neither writes it.
            if (digest == 0) verifier_.update_sha256(slots_[slot].bytes);
            else verifier_.update_blake2b(slots_[slot].bytes);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (--slots_[slot].users == 0) free_.push_back(slot);
            }
            changed_.notify_all();
        }
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = e.what();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = "unknown error";
    }
    changed_.notify_all();
}

// The join inside stop makes it valid to read failure_ and the verifier without the lock.
lib::Result<std::string> HashPipe::finish(const std::string& published_sha256, const ExpectedArtifact& expected) {
    stop();
    if (failure_) return lib::fail("the check was interrupted: " + *failure_);
    return verifier_.finish(published_sha256, expected);
}

}  // namespace update
