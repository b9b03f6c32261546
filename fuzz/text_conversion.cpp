// The UTF-8 and UTF-16 conversions and the state message's escaping. The input is read both as
// UTF-8 bytes and as UTF-16 units:
// - the lenient way into UTF-16 never throws, and what it gives converts back strictly to the
//   sanitised bytes, which convert into the same UTF-16 again;
// - the strict way out of UTF-16 throws exactly for unpaired surrogates, and otherwise round-trips;
// - the escaped text is always a JSON string that a JSON parser reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/ui_state.h"

namespace {

bool HasUnpairedSurrogate(const std::u16string& w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
        const char16_t u = w[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::u16string wide = Utf8ToWide(bytes);
    const std::string sanitised = SanitizeUtf8(bytes);
    if (WideToUtf8(wide) != sanitised) __builtin_trap();
    if (Utf8ToWide(sanitised) != wide) __builtin_trap();
    if (SanitizeUtf8(sanitised) != sanitised) __builtin_trap();

    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    bool threw = false;
    std::string strict;
    try {
        strict = WideToUtf8(units);
    } catch (const std::system_error&) {
        threw = true;
    }
    if (threw != HasUnpairedSurrogate(units)) __builtin_trap();
    if (!threw && Utf8ToWide(strict) != units) __builtin_trap();
    if (Utf8ToWide(WideToUtf8Lenient(units)).size() != units.size()) __builtin_trap();

    const nlohmann::json parsed = nlohmann::json::parse(JsonEscape(bytes), nullptr, false);
    if (!parsed.is_string()) __builtin_trap();
    return 0;
}
