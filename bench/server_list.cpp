// server_list of a 4 MB list against the same GET by curl into a file, from the directory double
// over https. Prints the time ratio (target: ours at most 1.2 times curl's) after checking that the
// answer's list is the reply's "items" text byte for byte. Ours is measured through the command
// dispatcher up to the written answer text, as the front end receives it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "directory/settings_testing.h"
#include "directory/testing.h"
#include "lib/commands.h"
#include "lib/headless_app.h"
#include "lib/raw_json.h"
#include "lib/testing.h"
#include "testkit/directory_server.h"
#include "testkit/test_ca.h"

namespace {

constexpr std::size_t kItemsBytes = 4u << 20;
constexpr int kRounds = 7;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A list as a service writes it by hand: indented, members in no particular order.
std::string MakeItems() {
    std::string out = "[\n";
    for (int i = 0; out.size() < kItemsBytes; ++i) {
        out += i ? ",\n" : "";
        out += "  {\"name\": \"Server " + std::to_string(i) + " \\u00b7 drift\", \"players\": " +
               std::to_string(i % 64) + ",\n   \"address\":\"10.0." + std::to_string(i % 250) +
               ".1:4444\", \"tags\" : [\"eu\", \"freeroam\"], \"ping\": 1.50e1}";
    }
    return out + "\n]";
}

struct Ours {
    double seconds = -1;
    std::string text;
};

Ours RunCommand(lib::Dispatcher& dispatcher) {
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    Ours ours;
    const auto start = std::chrono::steady_clock::now();
    dispatcher.invoke("server_list", nlohmann::json::object(), [&](lib::CommandAnswer answer) {
        std::string text = answer.ok() ? lib::json::write_answer(answer.value()) : std::string();
        std::lock_guard<std::mutex> lock(m);
        ours.text = std::move(text);
        ours.seconds = Seconds(std::chrono::steady_clock::now() - start);
        finished = true;
        done.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    done.wait(lock, [&] { return finished; });
    return ours;
}

double Curl(const std::string& url, const std::filesystem::path& ca, const std::filesystem::path& out) {
    const std::string command = "curl -sS --fail --cacert '" + ca.string() + "' -o '" + out.string() + "' '" + url + "'";
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    return rc == 0 ? seconds : -1;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main() {
    std::random_device random;
    const auto folder = std::filesystem::temp_directory_path() / ("korvat-bench-list-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    testkit::TestCa ca;
    const auto ca_file = folder / "ca.pem";
    ca.WriteCertificate(ca_file);

    testkit::DirectoryServer server(ca);
    const std::string items = MakeItems();
    server.SetServerItems(items);
    Directory::Settings settings = Directory::ProductionSettings();
    settings.base_url = server.BaseUrl();
    Directory::Testing::ReplaceSettings(settings);
    directory::testing::reset_base_url();
    lib::testing::set_ca_file(ca_file);
    lib::testing::set_local_app_data(folder / "local");

    lib::HeadlessApp app(folder / "local", [](const std::string&, const nlohmann::json&) {});
    lib::Dispatcher dispatcher(app);
    RunCommand(dispatcher);  // first use: TLS context, connection pool

    double best_ours = 1e9, best_curl = 1e9;
    bool ok = true, same = true;
    const auto curl_file = folder / "list.json";
    const std::string url = server.BaseUrl() + testkit::kServersPath;
    for (int round = 0; round < kRounds; ++round) {
        std::fprintf(stderr, "bench_server_list: round %d of %d\n", round + 1, kRounds);
        Ours ours;
        double curl = 0;
        if (round % 2 == 0) {
            ours = RunCommand(dispatcher);
            curl = Curl(url, ca_file, curl_file);
        } else {
            curl = Curl(url, ca_file, curl_file);
            ours = RunCommand(dispatcher);
        }
        ok = ok && ours.seconds > 0 && curl > 0;
        best_ours = std::min(best_ours, ours.seconds);
        best_curl = std::min(best_curl, curl);
        // The answer's list against the items in curl's copy of the reply.
        const std::string body = ReadFile(curl_file);
        const std::string head = "{\"version\": 1, \"items\":";
        const std::size_t at = body.find(head);
        const std::string theirs = at == 0 ? body.substr(head.size(), items.size()) : std::string();
        same = same && theirs == items && ours.text.compare(0, 8, "{\"list\":") == 0 &&
               ours.text.compare(8, theirs.size(), theirs) == 0 && ours.text[8 + theirs.size()] == ',';
    }
    const double ratio = best_ours / best_curl;
    // Rows for ./dev bench: benchmark, measure, value, target, verdict.
    std::printf("server_list\t4 MiB list ours s\t%.4f\t\t%s\n", best_ours, ok && same ? "" : "LISTS DIFFER OR FAILED");
    std::printf("server_list\t4 MiB list curl s\t%.4f\t\t\n", best_curl);
    std::printf("server_list\ttime ours/curl\t%.3f\t<= 1.2\t%s\n", ratio, ratio <= 1.2 && ok && same ? "ok" : "MISS");
    std::fflush(stdout);
    lib::testing::set_ca_file({});
    lib::testing::set_local_app_data({});
    std::filesystem::remove_all(folder);
    return 0;
}
