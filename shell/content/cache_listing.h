// The files of the cache folder as the front end lists them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace content {

struct ContentEntry {
    std::string file;
    std::string name;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> downloaded_at;  // ms since 1970; none before 1970
};

// The cache's name of a mod without its digest: "map-0c4fa3de.zip.enc" shows "map.zip".
std::string display_name(const std::string& file);
// A name as Windows compares it: trailing dots and blanks dropped, ASCII letters in lower case
// ("Known_Servers.json. " names known_servers.json there).
std::string windows_name_key(std::string_view name);
// The core's fingerprint store and a name kept free, compared by windows_name_key; never
// listed, never deleted. (A short name or a link of one is caught by the file's identity.)
bool is_reserved_name(const std::string& file);
// Regular files of the folder (links and folders passed over), largest first; empty when the
// folder cannot be listed.
std::vector<ContentEntry> list_cache(const std::filesystem::path& folder);
// A bare file name: one normal component, no separator, root, drive or stream (no ':').
bool is_bare_file_name(const std::string& file);

}  // namespace content
