// One mod that a server announces: the record every step of content sync works on.
#pragma once

#include <cstdint>
#include <string>

namespace ContentSync {

struct Mod {
    std::string file_name;       // UTF-8 as sent: the name in the mods folder and on the server
    std::uint64_t file_size = 0;
    std::string hash;            // hex SHA-256 of the whole file, in either case
    std::string hash_algorithm;  // "sha256"
    bool is_protected = false;   // never sent by the server; put into the cache by hand
    std::string url;             // optional copy on a content delivery network

    // True when url begins with "http://" or "https://" (either case).
    bool HasUrl() const;
};

}  // namespace ContentSync
