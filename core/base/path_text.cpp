/*
 * Rebuilds the u8string bytes as plain char, since C++20 returns char8_t, then sanitises them.
 */
#include "base/path_text.h"

#include "base/text.h"

std::string PathText(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return SanitizeUtf8(std::string(reinterpret_cast<const char*>(u8.data()), u8.size()));
}
