#include "game/ini.h"

#include <cctype>

#include "platform/known_folders.h"

namespace Game {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::size_t AfterBom(const std::string& text) {
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

// Calls `line_fn` for each line ('\n'-separated; the last may lack it) until it returns false.
template <typename Fn>
void ForEachLine(const std::string& text, Fn line_fn) {
    std::size_t start = AfterBom(text);
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (!line_fn(text.substr(start, end - start))) return;
        start = end + 1;
    }
}

bool IsDriveAbsolute(const std::string& p) {
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
           (p[2] == '\\' || p[2] == '/');
}

bool HasRootName(const std::string& p) {
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

}  // namespace

std::string ReadInstallPathIni(const std::string& content) {
    std::string result;
    ForEachLine(content, [&](const std::string& raw) {
        std::size_t i = 0;
        while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
        if (i == raw.size() || raw[i] == ';' || raw[i] == '#') return true;
        if (raw[i] == '[') return false;
        const auto eq = raw.find('=', i);
        if (eq == std::string::npos) return true;
        std::string name = raw.substr(i, eq - i);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (name != "installPath") return true;
        result = raw.substr(eq + 1);
        return false;
    });
    return result;
}

std::string TrimIniText(const std::string& text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && IsBlank(text[start])) ++start;
    while (end > start && IsBlank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

bool IniNameEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool ReadIniValue(const std::string& text, const std::string& section, const std::string& key, std::string& value) {
    std::string current;
    bool found = false;
    ForEachLine(text, [&](const std::string& raw) {
        const std::string line = TrimIniText(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') return true;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            current = TrimIniText(line.substr(1, line.size() - 2));
            return true;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) return true;
        if (!IniNameEquals(TrimIniText(line.substr(0, eq)), key)) return true;
        if (!section.empty() && !IniNameEquals(current, section)) return true;
        std::string v = TrimIniText(line.substr(eq + 1));
        std::size_t start = 0;
        while (start < v.size() && v[start] == '"') ++start;
        v.erase(0, start);
        while (!v.empty() && v.back() == '"') v.pop_back();
        v = TrimIniText(v);
        if (v.empty()) return true;
        value = v;
        found = true;
        return false;
    });
    return found;
}

std::string ExpandPercentVars(const std::string& text, std::vector<std::string>* unset) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = text.find('%', i);
        if (open == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, open - i);
        const auto close = text.find('%', open + 1);
        if (close == std::string::npos || close == open + 1) {
            out.append(text, open, std::string::npos);
            break;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        if (const auto v = platform::GetEnvironment(name)) {
            out += *v;
        } else {
            out.append(text, open, close - open + 1);
            if (unset) unset->push_back(name);
        }
        i = close + 1;
    }
    return out;
}

std::filesystem::path IniTextPath(const std::string& value) {
    std::string text = value;
    if constexpr (std::filesystem::path::preferred_separator == '/') {
        for (auto& c : text) {
            if (c == '\\') c = '/';
        }
    }
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::filesystem::path ResolveIniPath(const std::string& value, const std::filesystem::path& base) {
    const std::string text = ExpandPercentVars(value);
    const std::filesystem::path path = IniTextPath(text);
    if (IsDriveAbsolute(text) || HasRootName(text)) return path.lexically_normal();
    return (base / path).lexically_normal();
}

}  // namespace Game
