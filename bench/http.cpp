// A 1 GiB download from the web server double to a file, with the core's client and with curl
// from the same server, over http and https. Prints the time ratio as the median of rounds that
// take turns (target: ours at most 1.15 times curl's) and the memory growth during our download
// (target: under 1 MiB beyond the client's fixed buffers). The body is generated on the fly; nothing of it is kept on disk but
// the two downloaded files, which are compared and removed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "measure.h"
#include "content/http_client.h"
#include "base/launcher.h"
#include "testkit/test_ca.h"
#include "testkit/web_server.h"

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
// Rounds of each path; the ratio is the median of the rounds' ratios, as a disk's write-back
// makes single file times swing.
constexpr int kRounds = 5;

using bench::ResidentKiB;
using bench::Seconds;

struct Ours {
    double seconds = 0;
    long growth_kib = 0;
    bool ok = false;
};

// `out` empty: the bytes are dropped (the transfer alone is measured).
Ours Download(const std::string& url, const std::filesystem::path& out) {
    Ours result;
    std::FILE* file = out.empty() ? nullptr : std::fopen(out.c_str(), "wb");
    if (!file && !out.empty()) return result;
    Http::Request request;
    request.url = url;
    const long before = ResidentKiB();
    long peak = before;
    std::uint64_t blocks = 0;
    request.on_data = [&](const char* data, std::uint64_t n) { return !file || std::fwrite(data, 1, n, file) == n; };
    request.on_progress = [&](std::uint64_t, std::uint64_t) {
        if (++blocks % 4096 == 0) peak = std::max(peak, ResidentKiB());
    };
    Http::Response response;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    result.ok = Http::Fetch(request, response, error) && response.status == 200;
    if (file) result.ok = std::fclose(file) == 0 && result.ok;
    result.seconds = Seconds(std::chrono::steady_clock::now() - start);
    result.growth_kib = std::max(peak, ResidentKiB()) - before;
    if (!result.ok) std::fprintf(stderr, "bench_http: our download failed: %s\n", error.c_str());
    return result;
}

double Curl(const std::string& url, const std::filesystem::path& out, const std::string& extra) {
    const std::string command = "curl -sS --fail " + extra + " -o '" + out.string() + "' '" + url + "'";
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    return rc == 0 ? seconds : -1;
}

bool SameFiles(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::file_size(a, ec) != kSize || std::filesystem::file_size(b, ec) != kSize) return false;
    return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

void Run(const char* name, const testkit::WebServer& server, const std::filesystem::path& folder,
         const std::string& curl_extra) {
    const std::string url = server.Url("/gib");
    const auto ours_file = folder / "ours.bin";
    const auto curl_file = folder / "curl.bin";
    Download(server.Url("/warm"), ours_file);  // first use: TLS context, allocator pools

    std::vector<double> ours_times, curl_times, ratios;
    long growth = 0;
    bool ok = true;
    // Each run starts from no file and a written-back page cache, so that neither pays for the
    // other's writes; the order alternates between rounds.
    const auto settle = [&] {
        std::filesystem::remove(ours_file);
        std::filesystem::remove(curl_file);
        std::system("sync");
    };
    for (int round = 0; round < kRounds; ++round) {
        std::fprintf(stderr, "bench_http: %s round %d of %d\n", name, round + 1, kRounds);
        Ours ours;
        double curl = 0;
        if (round % 2 == 0) {
            settle();
            ours = Download(url, ours_file);
            std::system("sync");
            curl = Curl(url, curl_file, curl_extra);
        } else {
            settle();
            curl = Curl(url, curl_file, curl_extra);
            std::system("sync");
            ours = Download(url, ours_file);
        }
        ok = ok && ours.ok && curl > 0;
        ours_times.push_back(ours.seconds);
        curl_times.push_back(curl);
        ratios.push_back(curl > 0 ? ours.seconds / curl : 1e9);
        growth = std::max(growth, ours.growth_kib);
    }
    const bool same = ok && SameFiles(ours_file, curl_file);
    const double ratio = bench::Median(ratios);
    const double median_ours = bench::Median(ours_times), median_curl = bench::Median(curl_times);
    // Rows for ./dev bench: benchmark, measure, value, target, verdict.
    std::printf("http\t%s ours s (%.0f MiB/s)\t%.3f\t\t%s\n", name, 1024.0 / median_ours, median_ours,
                same ? "" : "FILES DIFFER OR FAILED");
    std::printf("http\t%s curl s\t%.3f\t\t\n", name, median_curl);
    std::printf("http\t%s time ours/curl\t%.3f\t<= 1.15\t%s\n", name, ratio, ratio <= 1.15 && same ? "ok" : "MISS");
    std::printf("http\t%s memory growth KiB\t%ld\t< 1024\t%s\n", name, growth, growth < 1024 ? "ok" : "MISS");
    std::fflush(stdout);
    std::filesystem::remove(ours_file);
    std::filesystem::remove(curl_file);

    // The transfer alone, without the disk, whose write-back makes the file times noisy.
    std::vector<double> bare;
    for (int round = 0; round < kRounds; ++round) {
        const double ours_bare = Download(url, {}).seconds;
        bare.push_back(ours_bare / Curl(url, "/dev/null", curl_extra));
    }
    std::printf("http\t%s without disk ours/curl\t%.3f\t(no target)\t\n", name, bench::Median(bare));
}

}  // namespace

int main() {
    std::random_device random;
    const auto folder = std::filesystem::temp_directory_path() / ("korvat-bench-http-" + std::to_string(random()));
    std::filesystem::create_directories(folder);

    testkit::TestCa ca;
    ca.WriteCertificate(folder / "cacert.pem");
    LauncherDirectory(folder.string() + "/");  // the core trusts the test CA through this file
    const auto leaf = ca.IssueLocalhost();

    const auto handler = [](const testkit::WebRequest& request) {
        return testkit::ServePattern(request, request.target == "/gib" ? kSize : 1 << 20);
    };
    {
        testkit::WebServer plain(handler);
        Run("http", plain, folder, "");
    }
    {
        testkit::WebServerOptions options;
        options.tls = true;
        options.cert_pem = leaf.cert;
        options.key_pem = leaf.key;
        testkit::WebServer secure(handler, options);
        Run("https", secure, folder, "--cacert '" + (folder / "cacert.pem").string() + "'");
    }
    std::filesystem::remove_all(folder);
    return 0;
}
