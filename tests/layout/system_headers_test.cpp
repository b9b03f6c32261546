// Only platform/ reaches the operating system: every other folder (the core, the shell and its
// desktop layer, the front end's tools, the command line, the tests, the test kit, the
// benchmarks, the fuzzers) goes through its headers, so that all of it builds for Windows as it
// does here. A file that includes a system header fails here, naming the file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// POSIX and Windows headers, and <csignal>, whose signals are the system's too.
const std::regex kSystemHeader(
    R"(^\s*#\s*include\s*<((unistd|fcntl|poll|signal|spawn|dirent|pwd|grp|pthread|netdb|termios|dlfcn|sched|syslog|)"
    R"(semaphore|ifaddrs|resolv|wait|windows|winsock|winsock2|ws2tcpip|iphlpapi|shellapi|shlobj|tlhelp32|psapi|)"
    R"(wincred|wincrypt|winreg|io|direct|process)\.h|(sys|arpa|netinet|net|linux)/[^>]+|csignal)>)",
    std::regex::icase);

bool IncludesSystemHeader(const std::string& line) { return std::regex_search(line, kSystemHeader); }

TEST(SystemHeaders, the_check_knows_a_system_include_from_a_portable_one) {
    // Each line is its prefix and its header, put together here, so that this file itself holds
    // no include line of a system header for the check (or any other) to find.
    struct Row {
        const char* prefix;
        const char* header;
        bool system;
    } rows[] = {
        {"#include ", "<unistd.h>", true},          {"#include ", "<sys/wait.h>", true},
        {"#include ", "<netinet/in.h>", true},      {"  #  include ", "<signal.h>", true},
        {"#include ", "<csignal>", true},           {"#include ", "<Windows.h>", true},
        {"#include ", "<winsock2.h>", true},        {"#include ", "<cstdio>", false},
        {"#include ", "<filesystem>", false},       {"#include ", "\"platform/process.h\"", false},
        {"#include ", "<openssl/evp.h>", false},    {"// #include ", "<unistd.h> is what this replaces", false},
        {"#include ", "<nlohmann/json.hpp>", false}, {"#include ", "<stdlib.h>", false},
    };
    for (const Row& row : rows) {
        const std::string line = std::string(row.prefix) + row.header;
        EXPECT_EQ(IncludesSystemHeader(line), row.system) << line;
    }
}

TEST(SystemHeaders, no_file_outside_platform_includes_a_system_header) {
    const fs::path source(KORVAT_SOURCE_DIR);
    int files = 0;
    for (const char* folder : {"core", "common", "shell", "desktop", "app", "cli", "tests", "testkit", "bench", "fuzz"}) {
        if (!fs::exists(source / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".c")) continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                EXPECT_FALSE(IncludesSystemHeader(line))
                    << fs::relative(entry.path(), source).string() << ":" << number << " includes a system header: " << line
                    << " (reach it through a platform/ header)";
            }
        }
    }
    // A wrong source folder would find no file at all and prove nothing.
    EXPECT_GT(files, 300);
}

}  // namespace
