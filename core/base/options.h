// The run's settings: built-in defaults, then Launcher.cfg, then the command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Core {

struct Options {
    std::int32_t port = 4444;
    bool no_launch = false;
    std::string server;               // "host:port"
    std::string server_name;
    bool default_server_used = false;
    std::string server_fingerprint;   // 64 lower-case hex digits, or empty
    std::string sni;
    std::string name;
    std::string ticket;               // emptied by start-up after the hand-over
    bool account_ticket = false;
    bool guest = false;
    std::optional<std::string> user_path;
    std::string game_dir;
    std::optional<std::string> verify_level;
    std::vector<std::string> game_args;
};

// The one record of the process, reset at the start of every run.
Options& CurrentOptions();
void ResetOptions();

// The run's cache folder: absolute and lexically normalised once start-up has parsed the options.
std::filesystem::path CacheFolder();
void SetCacheFolder(const std::filesystem::path& folder);
// A cache folder as the run keeps it: joined to the launcher folder when relative (and to the
// current folder when that is relative too), then lexically normalised ("." dropped, ".."
// removes the component before it, no trailing separator).
std::filesystem::path ResolveCacheFolder(const std::filesystem::path& folder);
// A UTF-8 text as a path; empty when the text is not valid UTF-8.
std::filesystem::path PathFromUtf8(const std::string& text);

}  // namespace Core
