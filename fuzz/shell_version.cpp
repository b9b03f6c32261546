// Version texts: the two predicates never disagree with each other. Equal versions are never
// newer either way, at most one of two is newer, and a text is the same version as itself
// exactly when it is a version at all.
#include <cstdint>
#include <string>

#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\n');
    const std::string a = all.substr(0, cut);
    const std::string b = cut == std::string::npos ? std::string("1.0.0") : all.substr(cut + 1);
    const bool same = update::same_version(a, b);
    const bool a_newer = update::is_newer(a, b), b_newer = update::is_newer(b, a);
    if (same && (a_newer || b_newer)) __builtin_trap();
    if (a_newer && b_newer) __builtin_trap();
    if (same != update::same_version(b, a)) __builtin_trap();
    const bool a_is_version = update::same_version(a, a);
    if ((a_newer || b_newer || same) && !a_is_version) __builtin_trap();
    if (a_is_version && update::is_newer(a, a)) __builtin_trap();
    return 0;
}
