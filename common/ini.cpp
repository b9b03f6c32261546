/*
 * Looks up single values in INI text and prepares strings for use as settings or paths. The lookup
 * scans the text from its start on each call and keeps no state. It leaves %NAME% references and
 * backslashes as they are; the other two functions handle those on whatever string they are given.
 */
#include "common/ini.h"

#include "common/text.h"

namespace common {

std::optional<std::string> read_ini_value(std::string_view text, std::string_view section, std::string_view key,
                                          IniTrim trim) {
    std::string_view current;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        // Without a final newline, end is text.size(), so start lands one past it and the loop
        // stops.
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = trim(line.substr(1, line.size() - 2));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (!equals_ignore_ascii_case(trim(line.substr(0, eq)), key)) continue;
        // An empty section accepts the key under any heading, or before the first one.
        if (!section.empty() && !equals_ignore_ascii_case(current, section)) continue;
        std::string_view value = trim(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        value = trim(value);
        // An empty value does not end the search: "a=" followed by "a=1" yields "1".
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::string expand_percent_vars(std::string_view text, const EnvironmentLookup& lookup,
                                std::vector<std::string>* unset) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('%', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        const std::size_t close = text.find('%', open + 1);
        // An unpaired % or an empty pair stops expansion altogether, so "%%A%" comes out unchanged
        // even when A is set.
        if (close == std::string_view::npos || close == open + 1) {
            out.append(text.substr(open));
            break;
        }
        const std::string name(text.substr(open + 1, close - open - 1));
        if (const auto value = lookup(name)) {
            out += *value;
        } else {
            out.append(text.substr(open, close - open + 1));
            if (unset) unset->push_back(name);
        }
        // Resuming after the closing % means an inserted value is not itself expanded.
        i = close + 1;
    }
    return out;
}

std::filesystem::path ini_text_path(std::string_view value) {
    std::string text(value);
    if constexpr (std::filesystem::path::preferred_separator == '/') {
        for (auto& c : text)
            if (c == '\\') c = '/';
    }
    // The char8_t string makes the path read the bytes as UTF-8, whatever the platform's narrow
    // encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace common
