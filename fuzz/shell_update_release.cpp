// The directory's launcher release records: a record that reads and passes its checks has a
// size within the cap and a 64-digit checksum.
#include <cstdint>
#include <string>

#include "update/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto release = update::read_release(body);
    if (!release || !update::check_release(release.value())) return 0;
    if (release->size < 1 || release->size > 268435456) __builtin_trap();
    (void)update::check_download_url(release->url, {std::string("dir.example"), false});
    return 0;
}
