// The reference manifest parser. The first byte picks the input's form: 0 wraps the rest in a
// zstd frame first, so the JSON reader is reached too; anything else hands the bytes over as
// the stored frame. Whatever parses lists only paths that stay inside the game folder.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "integrity/manifest.h"
#include "integrity/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] == 0) {
        std::string frame(ZSTD_compressBound(bytes.size()), '\0');
        const std::size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 1);
        if (ZSTD_isError(n)) return 0;
        frame.resize(n);
        bytes = std::move(frame);
    }
    Integrity::Manifest manifest;
    std::string error;
    if (Integrity::ParseManifest(bytes, manifest, error)) {
        for (const auto& e : manifest.root) {
            if (Integrity::PathEscapes(e.path) || e.size < -1) __builtin_trap();
        }
        for (const auto& a : manifest.archives) {
            if (Integrity::PathEscapes(a.first)) __builtin_trap();
        }
    } else if (error.empty() || manifest.id.size() != 64) {
        __builtin_trap();
    }
    return 0;
}
