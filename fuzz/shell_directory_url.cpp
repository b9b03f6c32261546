// The address line of an old directory.url: any text gives a line that is trimmed, is no
// comment, lies within one line of the text, and normalises to an address without a final "/".
#include <cstdint>
#include <string>

#include "directory/base_url.h"
#include "entry/entry.h"
#include "lib/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string line = entry::directory_url_address_line(text);
    if (!line.empty()) {
        if (line.front() == '#' || line.find('\n') != std::string::npos) __builtin_trap();
        if (lib::trim_unicode_white(line) != line) __builtin_trap();
        if (text.find(line) == std::string::npos) __builtin_trap();
    }
    const std::string normal = directory::normalize_base_url(line);
    if (!normal.empty() && normal.back() == '/') __builtin_trap();
    return 0;
}
