// The mod list reader and the mod check: whatever the text, a false answer leaves no mods, and
// every mod that passes the check has a plain .zip name without separators and a size in bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "content/mod_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<ContentSync::Mod> mods;
    if (!ContentSync::ParseModList(text, mods)) {
        if (!mods.empty()) __builtin_trap();
        return 0;
    }
    for (const auto& mod : mods) {
        std::string reason;
        if (!ContentSync::ValidateMod(mod, reason)) {
            if (reason.empty()) __builtin_trap();
            continue;
        }
        const std::string& name = mod.file_name;
        if (name.find_first_of("/\\:") != std::string::npos || name.find("..") != std::string::npos) __builtin_trap();
        if (name.size() < 5 || name.size() > 255 || name.front() == '.') __builtin_trap();
        if (mod.file_size == 0 || mod.file_size > 34359738368ull || mod.hash.size() != 64) __builtin_trap();
    }
    std::size_t bad = 0;
    std::string reason;
    ContentSync::ValidateModList(mods, bad, reason);
    return 0;
}
