// The table that the build's asset packer writes (asset_table.cpp in the build folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/assets.h"
#include "assets/path_hash.h"

namespace assets::table {

struct PageScripts {
    std::string_view page;
    const std::string_view* hashes;
    std::size_t count;
};

extern const std::uint64_t kHashKey;
extern const std::size_t kDisplacementCount;
extern const Displacement kDisplacements[];
extern const std::size_t kEntryCount;
extern const Asset kEntries[];  // in slot order
extern const std::string_view kScriptHash;
extern const std::size_t kPageCount;
extern const PageScripts kPages[];

}  // namespace assets::table
