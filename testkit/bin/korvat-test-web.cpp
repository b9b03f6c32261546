// korvat-test-web: the web server double on its own, for runs driven from the command line (a
// delivery network for mod downloads, a server for curl). It prints one JSON line with what a
// client needs, then serves until stdin closes or a line "quit" arrives:
//
//   {"base_url": ..., "cacert": <path or "">}
//
//   korvat-test-web [--tls] [--cacert PATH] [--folder DIR] [--size BYTES]
//                   [--range honour|ignore|wrong|unsatisfiable]
//
// --folder serves the files below DIR by their path (no "..", no percent-decoding);
// otherwise every path answers a generated body of --size bytes (default 1 MiB). Ranges are
// answered as --range says. --tls serves https with a leaf for localhost and 127.0.0.1 from a
// test CA made now; --cacert writes that CA's certificate there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/test_ca.h"
#include "testkit/web_server.h"

namespace {

bool ParseRange(const std::string& text, testkit::RangeMode& mode) {
    if (text == "honour") mode = testkit::RangeMode::Honour;
    else if (text == "ignore") mode = testkit::RangeMode::Ignore;
    else if (text == "wrong") mode = testkit::RangeMode::WrongContentRange;
    else if (text == "unsatisfiable") mode = testkit::RangeMode::Unsatisfiable;
    else return false;
    return true;
}

// The file below `folder` that a target names, or "" when it would leave the folder.
std::filesystem::path FileFor(const std::filesystem::path& folder, const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::filesystem::path relative = std::filesystem::path(path).relative_path();
    for (const auto& part : relative)
        if (part == "..") return {};
    return folder / relative;
}

}  // namespace

int main(int argc, char** argv) {
    bool tls = false;
    std::string cacert, folder;
    std::uint64_t size = 1 << 20;
    testkit::RangeMode mode = testkit::RangeMode::Honour;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--tls") tls = true;
        else if (option == "--cacert" && has_value) cacert = argv[++i];
        else if (option == "--folder" && has_value) folder = argv[++i];
        else if (option == "--size" && has_value) size = std::stoull(argv[++i]);
        else if (option == "--range" && has_value && ParseRange(argv[i + 1], mode)) ++i;
        else {
            std::fprintf(stderr, "korvat-test-web: unusable option %s\n", option.c_str());
            return 64;
        }
    }
    testkit::TestCa ca;
    if (!cacert.empty() && !ca.WriteCertificate(cacert)) {
        std::fprintf(stderr, "korvat-test-web: cannot write %s\n", cacert.c_str());
        return 1;
    }
    testkit::WebServerOptions options;
    if (tls) {
        const auto leaf = ca.IssueLocalhost();
        options.tls = true;
        options.cert_pem = leaf.cert;
        options.key_pem = leaf.key;
    }
    testkit::WebServer server(
        [&](const testkit::WebRequest& request) {
            if (folder.empty()) return testkit::ServePattern(request, size, mode);
            const auto file = FileFor(folder, request.target);
            std::error_code ec;
            if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return testkit::WebAnswer::Status(404);
            std::ifstream in(file, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return testkit::ServeBytes(request, content, mode);
        },
        options);
    std::cout << nlohmann::json{{"base_url", server.Url("")}, {"cacert", cacert}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    for (const auto& r : server.Requests()) std::cerr << r.method << " " << r.target << "\n";
    return 0;
}
