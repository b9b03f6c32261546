// A 256 MiB launcher installer: update_download's transfer with its checksum and signature
// check, against curl into a file followed by `minisign -V` of that file, from the same
// directory double over https. Prints the time ratio (target: ours at most 1.1 times the pair's,
// since our hashing overlaps the transfer) and the memory growth during our download (target:
// under 4 MiB). Keys are made for the run; the installer is the double's generated pattern.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "measure.h"
#include "platform/process.h"
#include "directory/settings_testing.h"
#include "directory/testing.h"
#include "lib/headless_app.h"
#include "lib/testing.h"
#include "testkit/directory_server.h"
#include "testkit/test_ca.h"
#include "update/download.h"
#include "update/testing.h"

namespace {

// 268435456 bytes, a whole number of the 1 MiB blocks written below, so the file on disk ends
// exactly at the size that is published.
constexpr std::uint64_t kSize = 256ull << 20;
constexpr int kRounds = 3;
const std::string kName = "Korvat-Setup-1.5.0.exe";

using bench::ResidentKiB;
using bench::Seconds;

std::string Output(const std::string& command) {
    std::string out;
    platform::RunShellCommand(command, out);
    return out;
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
    std::random_device random;
    const auto folder = std::filesystem::temp_directory_path() / ("korvat-bench-update-" + std::to_string(random()));
    std::filesystem::create_directories(folder);

    testkit::TestCa ca;
    ca.WriteCertificate(folder / "cacert.pem");
    testkit::DirectoryServer server(ca);
    server.releases().AddPatternFile(kName, kSize);

    // The published installer, its signature and checksum, made with the tools.
    const auto published = folder / kName;
    {
        // The inner scope closes and flushes this stream before minisign and sha256sum read the
        // file. Its bytes must equal what the double serves under the same name, or the signature
        // and checksum made here would not fit the download.
        std::ofstream out(published, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::uint64_t at = 0; at < kSize; at += block.size()) {
            // The pattern takes the offset from the start of the file, not of the block: the
            // second block begins with PatternByte(1048576).
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = testkit::PatternByte(at + i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // Opens a single quote that each use closes after the file name, as in q + "key.pub'", so a
    // space in the temporary path does not split the argument.
    const std::string q = "'" + folder.string() + "/";
    // The key is made without a password and standard input is empty, so neither command can stop
    // to wait for one. Signing is tried only once the key exists.
    if (std::system(("minisign -G -W -f -p " + q + "key.pub' -s " + q + "key.sec' </dev/null >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("minisign -S -s " + q + "key.sec' -x " + q + "installer.minisig' -t "
                     "'kind:launcher\tversion:1.5.0\tbranch:release\tfile:" + kName + "' -m " + q + kName +
                     "' </dev/null >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "bench_update_download: minisign failed\n");
        return 1;
    }
    // The first line of a minisign public key file is a comment; the second is the key itself.
    const std::string public_line = Output("sed -n 2p " + q + "key.pub'");
    // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
    const std::string sha = Output("sha256sum " + q + kName + "'").substr(0, 64);
    server.releases().Publish("release", {{"version", "1.5.0"},
                                          {"sha256", sha},
                                          {"signature", ReadText(folder / "installer.minisig")},
                                          {"url", server.FileUrl(kName)},
                                          {"size", kSize}});
    // The signature and checksum are taken by now, and both downloads come from the double's
    // pattern, so the disk copy is no longer needed.
    std::filesystem::remove(published);

    auto settings = Directory::ProductionSettings();
    settings.base_url = server.BaseUrl();
    Directory::Testing::ReplaceSettings(settings);
    directory::testing::reset_base_url();
    lib::testing::set_ca_file(folder / "cacert.pem");
    update::testing::set_trusted_key_list("release " + public_line);

    const auto data = folder / "data";
    const auto updates = data / "Korvat" / "updates";
    const auto curl_file = folder / "curl.bin";
    // Start values above any real time. The minimum over the rounds is kept, as the run least
    // disturbed by other load.
    double best_ours = 1e9, best_ref = 1e9;
    long growth = 0;
    // One failed round clears this for good; a later success cannot hide it.
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        std::fprintf(stderr, "bench_update_download: round %d of %d\n", round + 1, kRounds);
        // Both results of the previous round go, so that each download starts from nothing.
        std::filesystem::remove_all(data);
        std::filesystem::remove(curl_file);
        // Writes out what is still pending, so that the disk work of earlier steps is not charged
        // to the half timed next.
        std::system("sync");
        auto ours = [&] {
            // Taken before the app exists, so its own memory counts as growth too. The peak is
            // sampled at each event the app emits and once more after the download, not
            // continuously.
            long before = ResidentKiB(), peak = before;
            const auto start = std::chrono::steady_clock::now();
            lib::HeadlessApp app(data, [&](const std::string&, const nlohmann::json&) { peak = std::max(peak, ResidentKiB()); });
            auto answer = update::download_update(app, "release", {});
            const double seconds = Seconds(std::chrono::steady_clock::now() - start);
            if (!answer) std::fprintf(stderr, "bench_update_download: %s\n", answer.error().c_str());
            // The order matters: file_size throws for a missing file, so it is reached only after
            // an answer that succeeded.
            ok = ok && answer.ok() && std::filesystem::file_size(updates / kName) == kSize;
            best_ours = std::min(best_ours, seconds);
            // The worst round counts: with 50000 KiB before, a peak of 52000 and 51500 at the end,
            // this round gives 2000.
            growth = std::max(growth, std::max(peak, ResidentKiB()) - before);
        };
        auto reference = [&] {
            const auto start = std::chrono::steady_clock::now();
            // The shell's && makes the status cover both tools: minisign runs only on a finished
            // download, and a failure of either gives a nonzero code.
            const int rc = std::system(("curl -sS --fail --cacert " + q + "cacert.pem' -o '" + curl_file.string() + "' '" +
                                        server.FileUrl(kName) + "' && minisign -V -q -p " + q + "key.pub' -x " + q +
                                        "installer.minisig' -m '" + curl_file.string() + "'")
                                           .c_str());
            const double seconds = Seconds(std::chrono::steady_clock::now() - start);
            ok = ok && rc == 0;
            best_ref = std::min(best_ref, seconds);
        };
        // The order alternates, ours first in rounds 0 and 2 and the reference first in round 1,
        // so that neither side always gains from what the other warmed up.
        if (round % 2 == 0) {
            ours();
            std::system("sync");
            reference();
        } else {
            reference();
            std::system("sync");
            ours();
        }
    }
    // The checksum's own floor on this machine: SHA-256 is sequential, and the reference pair
    // never computes it (minisign hashes with BLAKE2b only).
    double sha_floor = 1e9;
    // Fetches the file afresh, outside the timings above, to give the hash its input.
    if (std::system(("curl -sS --fail --cacert " + q + "cacert.pem' -o '" + curl_file.string() + "' '" +
                     server.FileUrl(kName) + "'").c_str()) == 0) {
        for (int round = 0; round < 2; ++round) {
            const auto start = std::chrono::steady_clock::now();
            (void)Output("sha256sum '" + curl_file.string() + "'");
            sha_floor = std::min(sha_floor, Seconds(std::chrono::steady_clock::now() - start));
        }
    }
    const double ratio = best_ours / best_ref;
    // Rows for ./dev bench: benchmark, measure, value, target, verdict.
    std::printf("update_download\tours s (%.0f MiB/s)\t%.3f\t\t%s\n", 256.0 / best_ours, best_ours, ok ? "" : "FAILED");
    std::printf("update_download\tcurl + minisign -V s\t%.3f\t\t\n", best_ref);
    std::printf("update_download\tsha256sum alone s (floor)\t%.3f\t(no target)\t\n", sha_floor);
    // A ratio counts only if every round succeeded: 1.98 s against 1.90 s gives 1.042 and passes,
    // but one failed round makes it MISS.
    std::printf("update_download\ttime ours/reference\t%.3f\t<= 1.1\t%s\n", ratio, ratio <= 1.1 && ok ? "ok" : "MISS");
    std::printf("update_download\tmemory growth KiB\t%ld\t< 4096\t%s\n", growth, growth < 4096 ? "ok" : "MISS");
    // The rows leave the buffer before the cleanup, where remove_all may throw and end the
    // program.
    std::fflush(stdout);
    // Dropped before the folder goes, so the setting never names a deleted file.
    lib::testing::set_ca_file({});
    std::filesystem::remove_all(folder);
    return 0;
}
