// Reads the text of the hash cache straight into its table, without building the JSON
// document first: the cache of a whole installation holds tens of thousands of entries, and a
// check that finds them all unchanged should cost little more than the size level.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "integrity/game_list.h"

namespace Integrity {

struct HashCacheText {
    std::string build;     // "buildinfo", empty when missing
    bool has_files = false;  // "files" was an object
    std::unordered_map<std::string, CachedDigest> files;

    bool operator==(const HashCacheText&) const = default;
};

// False with `error` for text that is not JSON, not an object, or whose "buildinfo" is no text.
// A cache as SaveHashCache writes it is scanned by a reader of that shape alone; any other text
// goes to the general reader below, with the same result.
bool ReadHashCacheText(std::string_view text, HashCacheText& out, std::string& error);
// The general reader alone, over any JSON text.
bool ReadHashCacheTextInGeneral(std::string_view text, HashCacheText& out, std::string& error);

}  // namespace Integrity
