// The build-time half of the embedded assets: naming the script and stylesheet after their
// content, the page's rewritten references, the script hashes, brotli and the perfect-hash table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets/path_hash.h"

namespace asset_pack {

// Eight letters and digits taken from the SHA-256 of the bytes: the part of a served name after
// its last hyphen, so it holds no hyphen itself.
std::string content_hash(std::string_view bytes);

// The policy's hash source of a script: 'sha256-<base64 of its SHA-256>'.
std::string script_hash_source(std::string_view script);

// The hash sources of a page's inline scripts (<script> elements without a src attribute).
std::vector<std::string> inline_script_hashes(std::string_view html);

// The page with the quoted reference `from` replaced by `to` (with its quotes). Throws
// std::runtime_error unless the page names `from` exactly once.
std::string replace_reference(std::string_view page, std::string_view from, std::string_view to);

// One brotli stream of the bytes, at the best quality.
std::string compress(std::string_view bytes);

// A perfect-hash table: `slots[i]` is the index (in the paths given) of the path in slot i.
struct Table {
    std::uint64_t key = 0;
    std::vector<assets::Displacement> displacements;
    std::vector<std::size_t> slots;
};

// Searches a key, from `first_key` on in a fixed sequence, and displacement pairs so that every
// path has a slot of its own. Throws std::runtime_error for an empty list, a path given twice, or
// when no key of the sequence works.
Table build_table(const std::vector<std::string>& paths, std::uint64_t first_key = 0x4b6f72766174ULL);

struct Entry {
    std::string path;
    std::string plain;
};

struct PageHashes {
    std::string page;
    std::vector<std::string> hashes;
};

// The C++ source of the table (see shell/assets/asset_table.h).
std::string table_source(const std::vector<Entry>& entries, const Table& table, std::string_view script_hash,
                         const std::vector<PageHashes>& pages);

}  // namespace asset_pack
