// File digests of the checks: xxHash64 for the game's own list, SHA-256 (OpenSSL) for the
// server's reference, and the pool of digest workers that runs the queued jobs of one check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Integrity {

// The size of every read of a digested file; each worker owns one buffer of it.
constexpr std::size_t kDigestBufferSize = 1 << 20;

enum FileDigestStatus : int {
    kDigestComputed = 0,
    kDigestCannotOpen = 1,
    kDigestFailed = 2,     // the digest library failed (SHA-256 only)
    kDigestCancelled = 3,  // the cancel flag was seen between two reads
};

// SHA-256 of the bytes as 64 lower-case hex digits; empty when it cannot be computed.
std::string Sha256HexOf(std::string_view bytes);

// Streams the whole file through `buffer` (kDigestBufferSize bytes). The cancel flag and the
// pool's own stop flag are looked at before every read, so a cancel cuts even a file of many
// gigabytes short. A read error mid-file ends the digest like the end of the file: the digest
// then differs from the listed one.
int HashFile(const std::filesystem::path& path, bool use_sha256, unsigned char* buffer,
             std::string& out, const std::atomic<bool>* cancel = nullptr,
             const std::atomic<bool>* stop = nullptr);

struct HashJob {
    std::string path;              // as listed
    std::filesystem::path full_path;
    std::string expected;          // the listed digest
    std::uint64_t size = 0;        // on disk
    std::int64_t write_time = 0;   // on disk, Windows file time
};

// One status per job. Every job starts as not done: a job that no worker finished must never
// read as a match.
enum JobStatus : std::int32_t {
    kJobNotDone = -1,
    kJobMatches = 0,
    kJobCannotOpen = 1,
    kJobDiffers = 2,
    kJobLibraryFailed = 3,
    kJobWorkerFailed = 4,  // an exception in the worker; its text is in the context's failures
};

struct HashJobContext {
    const std::atomic<bool>* cancel = nullptr;  // the caller's, may be null
    std::atomic<bool> stop{false};              // set by the pool when it must wind down
    std::atomic<std::size_t> next{0};
    const std::vector<HashJob>& jobs;
    std::vector<std::atomic<std::int32_t>> statuses;
    std::mutex failures_mutex;
    std::vector<std::pair<std::size_t, std::string>> failures;  // job index, exception text

    explicit HashJobContext(const std::vector<HashJob>& job_list, const std::atomic<bool>* cancel_flag = nullptr);
    bool ShouldStop() const;
};

// The body of one digest worker thread; catches everything.
void HashWorker(HashJobContext& context);

// hardware threads (0 counts as 4), clamped to 4..8, never more than the jobs.
unsigned DigestWorkerCount(unsigned hardware_threads, std::size_t jobs);

// Runs the jobs on DigestWorkerCount(std::thread::hardware_concurrency()) workers and joins
// them all. When starting a worker fails, the started ones are stopped and joined and the
// failure is thrown on.
void RunDigestJobs(HashJobContext& context);

}  // namespace Integrity
