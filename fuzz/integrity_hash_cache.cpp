// The streaming reader of the hash cache: any text is read or refused with a reason, and a
// usable entry always holds a size that is not negative.
#include <cstddef>
#include <cstdint>
#include <string>

#include "integrity/hash_cache_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Integrity::HashCacheText out;
    std::string error;
    if (Integrity::ReadHashCacheText({reinterpret_cast<const char*>(data), size}, out, error)) {
        for (const auto& [path, value] : out.files) {
            if (value.usable && value.size < 0) __builtin_trap();
        }
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
