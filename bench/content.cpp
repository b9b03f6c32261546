// Mod downloads: a 1 GiB mod from the game server double over the link and from the web server
// double as the delivery network, each against curl from the same web server followed by
// sha256sum (targets: server path at most 1.25 times, delivery network at most 1.15 times that
// time); 100 small mods whose answers each wait 25 ms, with requests sent ahead against one at
// a time (target: at most 0.35 of the time); the memory growth during the 1 GiB download
// (targets: under 1 MiB from the game server, under 4 MiB from the delivery network).
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content/content_sync.h"
#include "content/mod_cache.h"
#include "content/mod_list.h"
#include "content/join_side.h"
#include "link/server_link.h"
#include "support/link_peers.h"
#include "base/end.h"
#include "session/join.h"
#include "base/launcher.h"
#include "base/options.h"
#include "base/session_state.h"
#include "platform/process.h"
#include "testkit/game_files.h"
#include "testkit/game_server.h"
#include "testkit/test_ca.h"
#include "testkit/web_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::uint64_t kGiB = 1ull << 30;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Progress(const std::string& text) { std::fprintf(stderr, "bench_content: %s\n", text.c_str()); }

// One row of the table: bench, measure, value, target, verdict, separated by tabs.
void Row(const std::string& measure, double value, const std::string& target, const std::string& verdict) {
    std::printf("content\t%s\t%.3f\t%s\t%s\n", measure.c_str(), value, target.c_str(), verdict.c_str());
    std::fflush(stdout);
}

std::string Verdict(bool met) { return met ? "ok" : "MISS"; }


// Resident memory of this process in KiB, from the kernel's status file.
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

std::string PatternSha256(std::uint64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const std::uint64_t period = 251 * 4096;
    std::string block = testkit::PatternBytes(0, static_cast<std::size_t>(period));
    for (std::uint64_t at = 0; at < size;) {
        const std::uint64_t n = std::min<std::uint64_t>(period, size - at);
        EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(n));
        at += n;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

ContentSync::Mod ModOf(const std::string& name, std::uint64_t size, const std::string& hash, const std::string& url = "") {
    ContentSync::Mod mod;
    mod.file_name = name;
    mod.file_size = size;
    mod.hash = hash;
    mod.hash_algorithm = "sha256";
    mod.url = url;
    return mod;
}

// Content sync's side of the join as PrepareMods needs it: the server's answers through the join's
// own reply wait; there is no game to tell anything.
class LinkOnly final : public ContentSync::JoinSide {
public:
    bool AwaitReply(Packet& out) override { return Join::AwaitReply(out); }
    void SendJoinTarget() override {}
    void SendModList(const std::vector<std::string>&) override {}
    bool AskGameReady() override { return false; }
    void SendNotice(const std::string&) override {}
    bool TakeGameConfirmed() override { return false; }
    std::filesystem::path UserFolder() override { return {}; }
};

struct Run {
    Clock::duration took{};
    long peak_growth_kib = 0;
    bool ok = false;
};

// PrepareMods for `mods` inside a link to the server, timed; the cache is emptied first.
Run Download(const testkit::GameServer& server, const std::vector<ContentSync::Mod>& mods, bool resume) {
    fs::remove_all(Core::CacheFolder());
    fs::create_directories(Core::CacheFolder());
    auto& state = Session::CurrentState();
    state.terminate = false;
    state.ending_logged = false;
    state.end_kind = Session::EndKind::Ended;
    ServerLink::ResetState();
    Run run;
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{0};
    const long before = RssKiB();
    std::thread sampler([&] {
        while (sampling.load()) {
            peak.store(std::max(peak.load(), RssKiB() - before));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    korvat_test::ServerLinkPeer hooks;
    hooks.run_join = [&] {
        ContentSync::SetResumeSupported(resume);
        LinkOnly join;
        const auto start = Clock::now();
        run.ok = ContentSync::PrepareMods(mods, join);
        run.took = Clock::now() - start;
        Session::CurrentState().ending_logged = true;
        Session::CurrentState().terminate = true;
    };
    std::thread link([&] { ServerLink::Run("127.0.0.1", server.port(), hooks); });
    link.join();
    sampling = false;
    sampler.join();
    run.peak_growth_kib = peak.load();
    return run;
}

Clock::duration CurlAndSha(const std::string& url, const fs::path& out) {
    const auto start = Clock::now();
    const std::string command = "curl -sS --fail -o '" + out.string() + "' '" + url + "' && sha256sum '" + out.string() +
                                "' > /dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl or sha256sum failed\n");
    const auto took = Clock::now() - start;
    fs::remove(out);
    return took;
}

// The 1 GiB mod from the game server and from the delivery network, against curl + sha256sum.
void BigDownloads(const fs::path& folder, testkit::TestCa& ca) {
    // The 1 GiB mod: generated by the game server double, and the web server's pattern.
    const testkit::ServedFile big{"big.zip", kGiB, 7};
    const std::string big_hash = big.sha256();
    const std::string pattern_hash = PatternSha256(kGiB);
    testkit::WebServer web([](const testkit::WebRequest& r) { return testkit::ServePattern(r, kGiB); });

    Progress("curl and sha256sum of 1 GiB");
    const auto curl = CurlAndSha(web.Url("/big.zip"), folder / "curl.bin");

    // A small download on each path first, as a join with several mods makes: the code of the
    // transfer, the digest and the file writes is paged in from the libraries on its first use
    // (shared with every process that maps them), so the growth below is what the download holds.
    constexpr std::uint64_t kWarm = 4 << 20;
    const testkit::ServedFile warm{"warm.zip", kWarm, 8};
    testkit::FileServePlan warm_plan;
    warm_plan.files = {warm};
    testkit::GameServer server_warm({ca.Issue()});
    server_warm.AddConnection({testkit::steps::ServeFiles(warm_plan, std::make_shared<testkit::FileServeLog>())});
    Progress("4 MiB from the game server, before the measure");
    if (!Download(server_warm, {ModOf("warm.zip", kWarm, warm.sha256())}, true).ok) Progress("the warm-up failed");

    testkit::FileServePlan plan;
    plan.files = {big};
    testkit::GameServer server_big({ca.Issue()});
    server_big.AddConnection({testkit::steps::ServeFiles(plan, std::make_shared<testkit::FileServeLog>())});
    Progress("1 GiB from the game server");
    const Run from_server = Download(server_big, {ModOf("big.zip", kGiB, big_hash)}, true);

    testkit::WebServer web_warm([](const testkit::WebRequest& r) { return testkit::ServePattern(r, kWarm); });
    testkit::GameServer server_cdn_warm({ca.Issue()});
    server_cdn_warm.AddConnection({testkit::steps::Silent()});
    Progress("4 MiB from the delivery network, before the measure");
    if (!Download(server_cdn_warm, {ModOf("warm.zip", kWarm, PatternSha256(kWarm), web_warm.Url("/warm.zip"))}, true).ok)
        Progress("the warm-up failed");

    Progress("1 GiB from the delivery network");
    testkit::GameServer server_cdn({ca.Issue()});
    server_cdn.AddConnection({testkit::steps::Silent()});
    const Run from_cdn = Download(server_cdn, {ModOf("big.zip", kGiB, pattern_hash, web.Url("/big.zip"))}, true);

    const double server_ratio = Seconds(from_server.took) / Seconds(curl);
    const double cdn_ratio = Seconds(from_cdn.took) / Seconds(curl);
    Row("curl + sha256sum of 1 GiB s", Seconds(curl), "", "");
    Row("1 GiB from the game server over the link s", Seconds(from_server.took), "", from_server.ok ? "" : "FAILED");
    Row("1 GiB from the game server / curl + sha256sum", server_ratio, "<= 1.25",
        Verdict(from_server.ok && server_ratio <= 1.25));
    Row("1 GiB from the delivery network s", Seconds(from_cdn.took), "", from_cdn.ok ? "" : "FAILED");
    Row("1 GiB from the delivery network / curl + sha256sum", cdn_ratio, "<= 1.15",
        Verdict(from_cdn.ok && cdn_ratio <= 1.15));

    const double server_growth = from_server.peak_growth_kib / 1024.0;
    const double cdn_growth = from_cdn.peak_growth_kib / 1024.0;
    Row("memory growth during the 1 GiB from the game server MiB", server_growth, "< 1", Verdict(server_growth < 1.0));
    Row("memory growth during the 1 GiB from the delivery network MiB", cdn_growth, "< 4", Verdict(cdn_growth < 4.0));
}

// 100 small mods from the game server, with requests sent ahead and one at a time.
void SmallMods(testkit::TestCa& ca) {
    // 100 small mods, each answer 25 ms after its request came in.
    testkit::FileServePlan small;
    std::vector<ContentSync::Mod> mods;
    for (int i = 0; i < 100; ++i) {
        small.files.push_back(testkit::ServedFile{"small" + std::to_string(i) + ".zip", 4096, 100u + static_cast<unsigned>(i)});
        mods.push_back(ModOf(small.files.back().name, 4096, small.files.back().sha256()));
    }
    small.answer_delay_ms = 25;
    Progress("100 small mods with requests sent ahead");
    testkit::GameServer server_ahead({ca.Issue()});
    auto ahead_log = std::make_shared<testkit::FileServeLog>();
    server_ahead.AddConnection({testkit::steps::ServeFiles(small, ahead_log)});
    const Run ahead = Download(server_ahead, mods, true);
    Progress("100 small mods one at a time");
    testkit::GameServer server_one({ca.Issue()});
    auto one_log = std::make_shared<testkit::FileServeLog>();
    server_one.AddConnection({testkit::steps::ServeFiles(small, one_log)});
    const Run one = Download(server_one, mods, false);
    // Both runs asked for every mod once; the first had four requests out before the first
    // answer, the second one.
    const auto served_as = [](testkit::FileServeLog& log, int outstanding) {
        std::lock_guard<std::mutex> guard(log.mutex);
        return log.requests.size() == 100 && log.max_outstanding == outstanding;
    };
    const bool small_ok = ahead.ok && one.ok && served_as(*ahead_log, 4) && served_as(*one_log, 1);
    if (!small_ok) Progress("the small mods were not served as expected (100 requests, 4 and 1 outstanding)");
    const double pipelined = Seconds(ahead.took) / Seconds(one.took);
    Row("100 small mods, 25 ms answers, requests ahead s", Seconds(ahead.took), "", ahead.ok ? "" : "FAILED");
    Row("100 small mods, 25 ms answers, one at a time s", Seconds(one.took), "", one.ok ? "" : "FAILED");
    Row("100 small mods, 25 ms answers, ahead / one at a time", pipelined, "<= 0.35", Verdict(small_ok && pipelined <= 0.35));

}

}  // namespace

// With the argument "pipelining", only the small mods run (a run of seconds instead of minutes).
int main(int argc, char** argv) {
    const bool pipelining_only = argc > 1 && std::string(argv[1]) == "pipelining";
    const auto folder = fs::temp_directory_path() / ("korvat-bench-content-" + std::to_string(platform::CurrentProcessId()));
    fs::create_directories(folder / "cache");
    LauncherDirectory(folder / "launcher.exe");
    Core::SetCacheFolder(folder / "cache");
    Core::SetSinks(nullptr, nullptr);
    testkit::TestCa ca;

    if (!pipelining_only) BigDownloads(folder, ca);
    SmallMods(ca);
    fs::remove_all(folder);
    return 0;
}
