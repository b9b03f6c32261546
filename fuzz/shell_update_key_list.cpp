// Release-key lists: a list parses whole or not at all; every key it yields is for a known
// channel.
#include <cstdint>
#include <string>

#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto keys = update::parse_key_list(text);
    if (!keys) {
        if (keys.error().rfind("update-keys.pub line ", 0) != 0) __builtin_trap();
        return 0;
    }
    for (const auto& key : keys.value())
        if ((key.channel != "release" && key.channel != "beta") || key.key_id.size() != 16) __builtin_trap();
    return 0;
}
