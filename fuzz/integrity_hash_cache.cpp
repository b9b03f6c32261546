// The reader of the hash cache: any text is read or refused with a reason, a usable entry always
// holds a size that is not negative, and the scanner of the saved shape never reads a text other
// than the general reader does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "integrity/hash_cache_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Integrity::HashCacheText out, general;
    std::string error, general_error;
    const bool read = Integrity::ReadHashCacheText(text, out, error);
    if (read != Integrity::ReadHashCacheTextInGeneral(text, general, general_error)) __builtin_trap();
    if (read) {
        if (!(out == general)) __builtin_trap();
        for (const auto& [path, value] : out.files) {
            if (value.usable && value.size < 0) __builtin_trap();
        }
    } else if (error.empty() || error != general_error) {
        __builtin_trap();
    }
    return 0;
}
