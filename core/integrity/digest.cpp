/*
 * Computes file digests and spreads a list of digest jobs over a small pool of threads. The
 * workers share one HashJobContext: each takes the next index from its atomic counter, hashes that
 * file with its own buffer and writes the outcome into the status slot of the same index.
 * Exception texts go into a list under a mutex. RunDigestJobs returns or throws only after every
 * started worker is joined, and only then are the statuses and failures complete.
 */
#include "integrity/digest.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/sha256.h"
#include "integrity/xxhash.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/text.h"

namespace Integrity {
namespace {

bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

void RecordFailure(HashJobContext& context, std::size_t index, std::string text) {
    std::lock_guard<std::mutex> lock(context.failures_mutex);
    context.failures.emplace_back(index, std::move(text));
}

}  // namespace

std::string Sha256HexOf(std::string_view bytes) {
    try {
        common::Sha256 sha256;
        sha256.update(bytes);
        return sha256.final_hex();
    } catch (const std::exception&) {
        return {};
    }
}

int HashFile(const std::filesystem::path& path, bool use_sha256, unsigned char* buffer, std::string& out,
             const std::atomic<bool>* cancel, const std::atomic<bool>* stop) {
    out.clear();
    platform::ReadFile file;
    if (!file.Open(path, /*sequential=*/true)) return kDigestCannotOpen;
    // Created only when asked for, and inside the try, because setting up the digest can throw as
    // well as feeding it.
    std::optional<common::Sha256> sha256;
    Xxh64State state(0);
    try {
        if (use_sha256) sha256.emplace();
        for (;;) {
            if (Cancelled(cancel) || Cancelled(stop)) return kDigestCancelled;
            const long n = file.Read(buffer, kDigestBufferSize);
            if (n <= 0) break;  // the end, or a read error: the digest of what was read
            const auto count = static_cast<std::size_t>(n);
            if (sha256) {
                sha256->update(std::string_view(reinterpret_cast<const char*>(buffer), count));
            } else {
                Xxh64Update(state, buffer, count);
            }
        }
        out = sha256 ? sha256->final_hex() : Hex16(Xxh64Digest(state));
    } catch (const std::runtime_error&) {
        // Only the digest library throws this here: the file could not be hashed.
        out.clear();
        return kDigestFailed;
    }
    // An empty digest counts as a failure, so it is never compared with a listed one.
    return out.empty() ? kDigestFailed : kDigestComputed;
}

// The context keeps a reference to the job list, not a copy: the list must outlive the context and
// keep its length, as each status slot belongs to the job of the same index.
HashJobContext::HashJobContext(const std::vector<HashJob>& job_list, const std::atomic<bool>* cancel_flag)
    : cancel(cancel_flag), jobs(job_list), statuses(job_list.size()) {
    // Fresh atomics hold 0, which is kJobMatches; without this loop a job that no worker reached
    // would read as a match.
    for (auto& s : statuses) s.store(kJobNotDone, std::memory_order_relaxed);
}

bool HashJobContext::ShouldStop() const { return stop.load(std::memory_order_relaxed) || Cancelled(cancel); }

void HashWorker(HashJobContext& context) {
    std::unique_ptr<unsigned char[]> buffer;
    try {
        buffer.reset(new unsigned char[kDigestBufferSize]());
    } catch (const std::exception& e) {
        // Without a buffer this worker takes no job; the others take them, and any job left
        // over stays not done, which the check reports.
        RecordFailure(context, context.jobs.size(), std::string("no read buffer: ") + e.what());
        return;
    }
    for (;;) {
        if (context.ShouldStop()) return;
        // The atomic add gives each index to one worker only. The counter runs past the end, once
        // for each worker that finds no job left.
        const std::size_t index = context.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= context.jobs.size()) return;
        const HashJob& job = context.jobs[index];
        try {
            std::string digest;
            // The length of the listed digest picks the algorithm: 64 hex digits mean SHA-256, any
            // other length xxHash64.
            const int status = HashFile(job.full_path, job.expected.size() == 64, buffer.get(), digest,
                                        context.cancel, &context.stop);
            std::int32_t job_status = kJobNotDone;
            switch (status) {
                case kDigestComputed: job_status = digest == job.expected ? kJobMatches : kJobDiffers; break;
                case kDigestCannotOpen: job_status = kJobCannotOpen; break;
                case kDigestFailed: job_status = kJobLibraryFailed; break;
                default: break;  // cancelled: the job stays not done
            }
            // Relaxed order is enough: each slot has one writer, and joining the threads makes the
            // values visible to the caller.
            context.statuses[index].store(job_status, std::memory_order_relaxed);
        } catch (const std::exception& e) {
            // The status is stored before the text, since recording the text can itself throw; the
            // exception then leaves this function and ends in the pool's own catch.
            context.statuses[index].store(kJobWorkerFailed, std::memory_order_relaxed);
            RecordFailure(context, index, e.what());
        } catch (...) {
            context.statuses[index].store(kJobWorkerFailed, std::memory_order_relaxed);
            RecordFailure(context, index, "unknown exception");
        }
    }
}

// With 16 hardware threads and 100 jobs this gives 8, with 2 threads 4, with 3 jobs 3. No jobs
// give 0, and the pool then starts no thread.
unsigned DigestWorkerCount(unsigned hardware_threads, std::size_t jobs) {
    unsigned n = hardware_threads == 0 ? 4 : hardware_threads;
    n = std::clamp(n, 4u, 8u);
    return static_cast<unsigned>(std::min<std::size_t>(n, jobs));
}

void RunDigestJobs(HashJobContext& context) {
    const unsigned count = DigestWorkerCount(std::thread::hardware_concurrency(), context.jobs.size());
    std::vector<std::thread> workers;
    workers.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) {
            workers.emplace_back([&context] {
                try {
                    HashWorker(context);
                } catch (...) {
                    // HashWorker catches per job; this only keeps the process alive.
                    Log::Error("(Integrity) a digest worker stopped on an unexpected error");
                }
            });
        }
    } catch (...) {
        // The started threads must be joined before the throw: destroying a joinable std::thread
        // ends the process. The stop flag makes them return before their next read instead of
        // working through the list.
        context.stop.store(true);
        for (auto& w : workers) w.join();
        throw;
    }
    for (auto& w : workers) w.join();
}

}  // namespace Integrity
