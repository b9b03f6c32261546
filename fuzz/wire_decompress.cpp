// Body decompression with the caps of the packet policy: the first byte picks the cap, the rest
// is the compressed body. A result is never larger than its cap.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "link/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t kCaps[] = {1024, 4096, 32776, 1048573};
    const uint32_t cap = kCaps[data[0] % 4];
    try {
        auto raw = Wire::DecompressBody({data + 1, size - 1}, cap);
        if (raw.empty() || raw.size() > cap) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
