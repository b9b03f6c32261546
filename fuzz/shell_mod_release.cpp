// The directory's client-mod release record: any reply text reads into a release or an error,
// and a release that passes the checks has a usable checksum and a plausible size.
#include <cstdint>
#include <string>

#include "lib/strict_json.h"
#include "lib/text.h"
#include "modinstall/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto value = lib::json::parse_strict(text);
    if (!value) return 0;
    auto release = modinstall::ModRelease::read(value.value());
    if (!release) return 0;
    if (modinstall::check_release(release.value())) {
        if (lib::trim_unicode_white(release->sha256).size() != 64 || release->size > modinstall::kMaxModBytes)
            __builtin_trap();
    }
    auto name = modinstall::release_file_name(release->url);
    if (name && name->empty()) __builtin_trap();
    return 0;
}
