// Central-directory reader over arbitrary bytes: it must fail cleanly, never read outside the
// buffer, and never return entries that do not fit inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "content/zip_cd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ZipCd::MemorySource source(bytes);
    std::vector<ZipCd::Entry> entries;
    std::string error;
    const bool ok = ZipCd::Parse(source, entries, error);
    if (ok != error.empty() || (!ok && !entries.empty())) std::abort();
    // Each entry takes at least a 46-byte header plus its name from the input.
    std::size_t named = 0;
    for (const auto& e : entries) named += 46 + e.name.size();
    if (named > size) std::abort();
    return 0;
}
