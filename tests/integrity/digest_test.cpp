// Our XXH64 and the file digests against independent answers: the reference library
// libxxhash, and the tools xxhsum -H1 and sha256sum.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "integrity/digest.h"
#include "integrity/xxhash.h"
#include "platform/file.h"
#include "platform/sockets.h"
#include "support/command_output.h"
#include "support/temp_folder.h"

namespace {

// Gives repeatable pseudo-random bytes: a xorshift generator started from the size, with the low
// byte of each state kept. Equal sizes give equal content, which lets a test write a file and
// later ask for the same bytes again. The start must not be zero, as xorshift would then yield
// only zeros, and none of the sizes used here makes it so.
std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ n;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete for whatever reads it next.
void WriteFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// The first word of each line of a tool's output, in order.
std::vector<std::string> FirstWords(const std::string& output) {
    // A line without a blank is kept whole, because find then returns npos and substr takes
    // everything.
    std::vector<std::string> words;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) words.push_back(line.substr(0, line.find(' ')));
    return words;
}

// Sizes on and around the steps of XXH64, which takes 32-byte stripes and then finishes the tail
// in 8-byte, 4-byte and single-byte steps. The last is one byte over a mebibyte. The order
// matters: the file digest test takes entry 8 to be the size 33.
const std::size_t kSizes[] = {0, 1, 3, 4, 7, 8, 31, 32, 33, 1048577};

// Clears the process-wide fault hook on leaving the test, also when an ASSERT returns early. Tests
// declare it after their temp folder, so it is destroyed first and the folder is removed with no
// hook in place.
struct FaultHookReset {
    ~FaultHookReset() { platform::SetFaultHook({}); }
};

}  // namespace

TEST(Xxh64, one_shot_and_streaming_in_any_split_give_the_reference_digest) {
    for (std::size_t size : kSizes) {
        const std::string data = Bytes(size);
        const std::uint64_t expected = XXH64(data.data(), data.size(), 0);
        EXPECT_EQ(Integrity::Xxh64(data.data(), data.size(), 0), expected) << size;
        // Zero stands for the whole input in a single update. Pieces of 5 straddle the 32-byte
        // stripes, while pieces of 32 fill them exactly.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{32}}) {
            Integrity::Xxh64State state(0);
            if (piece == 0) {
                Integrity::Xxh64Update(state, data.data(), data.size());
            } else {
                // The last piece is cut to what is left: 33 bytes in pieces of 5 make six full
                // updates and one of 3. With size 0 the loop does not run, and the digest is that
                // of a fresh state.
                for (std::size_t at = 0; at < size; at += piece) {
                    Integrity::Xxh64Update(state, data.data() + at, std::min(piece, size - at));
                    Integrity::Xxh64Update(state, data.data(), 0);  // empty updates change nothing
                }
            }
            EXPECT_EQ(Integrity::Xxh64Digest(state), expected) << size << " in pieces of " << piece;
            // A second reading must give the same value, so the digest has to finish on a copy and
            // leave the stream's state alone.
            EXPECT_EQ(Integrity::Xxh64Digest(state), expected) << "reading the digest changed the state";
        }
    }
}

TEST(Xxh64, other_seeds_and_unaligned_input_match_the_reference) {
    const std::string data = Bytes(1000);
    for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{0x9E3779B185EBCA87ULL}, ~std::uint64_t{0}}) {
        // Odd offsets put the 8-byte reads off their natural alignment. The furthest reaches byte
        // 907, still inside the 1000.
        for (std::size_t offset : {1, 3, 7}) {
            EXPECT_EQ(Integrity::Xxh64(data.data() + offset, 900, seed), XXH64(data.data() + offset, 900, seed));
        }
    }
}

TEST(Xxh64, self_test_passes_and_hex_keeps_leading_zeros) {
    EXPECT_TRUE(Integrity::Xxh64SelfTest());
    // The text has a fixed width of 16 lower-case digits. Digests are compared as text, so a
    // dropped leading zero would turn a match into a difference.
    EXPECT_EQ(Integrity::Hex16(0x00ab), "00000000000000ab");
    EXPECT_EQ(Integrity::Hex16(~std::uint64_t{0}), "ffffffffffffffff");
}

TEST(HashFile, file_digests_equal_those_of_xxhsum_and_sha256sum) {
    korvat_test::TempFolder tmp;
    std::string names;
    for (std::size_t size : kSizes) {
        auto p = tmp.path() / ("f" + std::to_string(size));
        WriteFile(p, Bytes(size));
        // The names go on the command line in the order of kSizes, and both tools print one line
        // per file in that order, so line i belongs to size i.
        names += " " + korvat_test::ShellQuote(p.string());
    }
    const auto xxh = FirstWords(korvat_test::CommandOutput("xxhsum -H1" + names));
    const auto sha = FirstWords(korvat_test::CommandOutput("sha256sum" + names));
    // Checked before the loop indexes the lists, since a tool that is absent or fails on a file
    // would give fewer lines.
    ASSERT_EQ(xxh.size(), std::size(kSizes));
    ASSERT_EQ(sha.size(), std::size(kSizes));
    std::vector<unsigned char> buffer(Integrity::kDigestBufferSize);
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
        auto p = tmp.path() / ("f" + std::to_string(kSizes[i]));
        std::string digest;
        // The flag picks the algorithm: false gives XXH64, true gives SHA-256. The caller owns the
        // buffer, which must hold kDigestBufferSize bytes and can be reused from file to file.
        EXPECT_EQ(Integrity::HashFile(p, false, buffer.data(), digest), Integrity::kDigestComputed);
        EXPECT_EQ(digest, xxh[i]) << kSizes[i];
        EXPECT_EQ(Integrity::HashFile(p, true, buffer.data(), digest), Integrity::kDigestComputed);
        EXPECT_EQ(digest, sha[i]) << kSizes[i];
    }
    EXPECT_EQ(Integrity::Sha256HexOf(Bytes(33)), sha[8]);
}

TEST(HashFile, a_file_that_cannot_be_opened_gives_status_1) {
    korvat_test::TempFolder tmp;
    FaultHookReset reset;
    auto p = tmp.path() / "locked.bin";
    WriteFile(p, "x");
    // The hook returns an errno value to inject, or 0 to let the call through. Only opening this
    // one file fails, so the file exists and the status can come from nothing but the failed open.
    // This also holds for a user whom file permissions would not stop.
    platform::SetFaultHook([&](platform::FileOp op, const std::filesystem::path& path) {
        return op == platform::FileOp::Open && path == p ? EACCES : 0;
    });
    std::vector<unsigned char> buffer(Integrity::kDigestBufferSize);
    std::string digest;
    EXPECT_EQ(Integrity::HashFile(p, false, buffer.data(), digest), Integrity::kDigestCannotOpen);
    EXPECT_EQ(Integrity::HashFile(tmp.path() / "absent", true, buffer.data(), digest), Integrity::kDigestCannotOpen);
}

TEST(HashFile, a_cancel_is_seen_at_the_next_read_of_an_endless_file) {
    // A file of a terabyte that takes no room (a hole from end to end): without a look at the
    // cancel flag between reads the digest would read it for many minutes. A FIFO, which once
    // served here, is no longer opened at all.
    korvat_test::TempFolder tmp;
    const auto endless = tmp.path() / "endless";
    WriteFile(endless, "");
    // The shift is done in uintmax_t because 1 << 40 would overflow an int.
    std::filesystem::resize_file(endless, std::uintmax_t{1} << 40);
    std::atomic<bool> cancel{false};
    // The flag may be set before the digest starts or while it is reading; the expected status is
    // the same either way.
    std::thread canceller([&] { cancel = true; });
    std::vector<unsigned char> buffer(Integrity::kDigestBufferSize);
    std::string digest;
    EXPECT_EQ(Integrity::HashFile(endless, false, buffer.data(), digest, &cancel), Integrity::kDigestCancelled);
    // Joined before the flag goes out of scope. The check above is an EXPECT, so this line is
    // reached even when it fails; destroying a thread that is still joinable would end the whole
    // program.
    canceller.join();
}

TEST(HashFile, a_fifo_is_not_opened_and_never_waited_on) {
    korvat_test::TempFolder tmp;
    const auto fifo = tmp.path() / "endless";
    // The pipe has no writer, so an ordinary blocking open for reading would wait for one and the
    // test would hang. The expected answer is the same status as for a file that can't be opened.
    ASSERT_EQ(platform::MakeNamedPipe(fifo), 0);
    std::vector<unsigned char> buffer(Integrity::kDigestBufferSize);
    std::string digest;
    EXPECT_EQ(Integrity::HashFile(fifo, false, buffer.data(), digest), Integrity::kDigestCannotOpen);
}

TEST(HashPool, worker_count_follows_the_hardware_clamped_to_4_to_8_and_the_jobs) {
    struct Row {
        unsigned hardware;
        std::size_t jobs;
        unsigned workers;
    } rows[] = {{16, 3, 3}, {16, 100, 8}, {2, 100, 4}, {0, 100, 4}, {6, 100, 6}, {8, 0, 0}};
    for (const Row& r : rows) EXPECT_EQ(Integrity::DigestWorkerCount(r.hardware, r.jobs), r.workers);
}

TEST(HashPool, statuses_say_match_differ_unopenable_and_upper_case_digests_never_match) {
    korvat_test::TempFolder tmp;
    WriteFile(tmp.path() / "a", "abc");
    // The same three-byte file is checked against a 16-digit XXH64 and a 64-digit SHA-256, and
    // both have to match.
    const std::string a_xxh = "44bc2cf5ad770999";
    const std::string a_sha = Integrity::Sha256HexOf("abc");
    std::vector<Integrity::HashJob> jobs = {
        {"/a", tmp.path() / "a", a_xxh, 3, 0},
        {"/a", tmp.path() / "a", a_sha, 3, 0},
        {"/a", tmp.path() / "a", "44BC2CF5AD770999", 3, 0},
        {"/a", tmp.path() / "a", "0000000000000000", 3, 0},
        {"/b", tmp.path() / "b", a_xxh, 3, 0},
    };
    Integrity::HashJobContext context(jobs);
    Integrity::RunDigestJobs(context);
    // Results are in job order, whichever worker took the job. The third job holds the right
    // digits in upper case and still differs, as the comparison is exact; the file "b" is not
    // created, so the last can't be opened.
    const std::int32_t expected[] = {Integrity::kJobMatches, Integrity::kJobMatches, Integrity::kJobDiffers,
                                     Integrity::kJobDiffers, Integrity::kJobCannotOpen};
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(context.statuses[i].load(), expected[i]) << i;
}

TEST(HashPool, jobs_not_taken_before_a_cancel_stay_not_done) {
    korvat_test::TempFolder tmp;
    WriteFile(tmp.path() / "a", "abc");
    std::vector<Integrity::HashJob> jobs(20, Integrity::HashJob{"/a", tmp.path() / "a", "44bc2cf5ad770999", 3, 0});
    // The flag is up before the run starts, so no job may be taken. Twenty jobs are more than the
    // eight workers there can be, and each one has to keep its first status.
    std::atomic<bool> cancel{true};
    Integrity::HashJobContext context(jobs, &cancel);
    Integrity::RunDigestJobs(context);
    for (auto& s : context.statuses) EXPECT_EQ(s.load(), Integrity::kJobNotDone);
}

TEST(HashPool, an_exception_while_digesting_is_caught_and_names_the_file) {
    korvat_test::TempFolder tmp;
    FaultHookReset reset;
    WriteFile(tmp.path() / "a", "abc");
    WriteFile(tmp.path() / "bad", "abc");
    // Throws from inside the file layer for one name only. An exception that escaped a worker
    // thread would end the process, so the pool has to catch it and turn it into a status.
    platform::SetFaultHook([&](platform::FileOp, const std::filesystem::path& path) -> int {
        if (path.filename() == "bad") throw std::runtime_error("injected");
        return 0;
    });
    std::vector<Integrity::HashJob> jobs = {
        {"/a", tmp.path() / "a", "44bc2cf5ad770999", 3, 0},
        {"/bad", tmp.path() / "bad", "44bc2cf5ad770999", 3, 0},
    };
    Integrity::HashJobContext context(jobs);
    Integrity::RunDigestJobs(context);
    // The failure of one job does not spoil the other: the good file is still judged.
    EXPECT_EQ(context.statuses[0].load(), Integrity::kJobMatches);
    EXPECT_EQ(context.statuses[1].load(), Integrity::kJobWorkerFailed);
    ASSERT_EQ(context.failures.size(), 1u);
    // A failure is recorded as the index of its job and the exception's text; index 1 is the job
    // for "/bad".
    EXPECT_EQ(context.failures[0].first, 1u);
    EXPECT_EQ(context.failures[0].second, "injected");
}
