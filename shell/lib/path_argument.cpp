/*
 * Screens path text for control characters and converts between strings and paths through char8_t,
 * so that the platform's narrow encoding plays no part.
 */
#include "lib/path_argument.h"

namespace lib {

const char* const kControlInPathText = "a path must not hold control characters";

Result<Done> check_path_argument(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // In UTF-8, U+0080 to U+009F are C2 80 to C2 9F; C2 A0 passes.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return fail(std::string(kControlInPathText));
    }
    return Done{};
}

std::filesystem::path path_from_text(const std::string& text) { return std::u8string(text.begin(), text.end()); }

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace lib
