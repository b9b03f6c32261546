// Request paths of the web view against the embedded asset table: a path is found exactly when
// it is one of the table's paths byte for byte, and then as that very entry.
#include <cstdint>
#include <string_view>

#include "assets/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const assets::Asset* found = assets::lookup(path);
    const assets::Asset* listed = nullptr;
    for (const assets::Asset& asset : assets::entries()) {
        if (asset.path == path) listed = &asset;
    }
    if (found != listed) __builtin_trap();
    if (found != nullptr && assets::decompress(*found).size() != found->plain_size) __builtin_trap();
    return 0;
}
