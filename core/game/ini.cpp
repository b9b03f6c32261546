/*
 * Reads values out of ini texts and turns them into paths. The installPath reader walks the lines
 * itself, while section lookups and percent expansion go to the common helpers, which get the byte
 * order mark skipped, the blank trimming and the environment lookup from here. ResolveIniPath
 * chains the steps: expand, convert, then join to the base if needed.
 */
#include "game/ini.h"

#include <cctype>

#include "common/ini.h"
#include "common/text.h"
#include "platform/known_folders.h"

namespace Game {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The game's files are trimmed of spaces, tabs and carriage returns only.
std::string_view TrimIniBlanks(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && IsBlank(text[start])) ++start;
    while (end > start && IsBlank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

std::size_t AfterBom(const std::string& text) {
    // A text shorter than three bytes simply compares unequal and starts at 0.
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
        // After a last line without '\n' this lies one past the size, which ends the loop: "a\nb"
        // has size 3 and start becomes 4. A final '\n' gives no extra empty line.
        start = end + 1;
    }
}

// Looks at the text and not at the path object, so a drive path counts as absolute on POSIX too.
// "C:x" does not match, as the third character must be a separator.
bool IsDriveAbsolute(const std::string& p) {
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
           (p[2] == '\\' || p[2] == '/');
}

bool HasRootName(const std::string& p) {
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

}  // namespace

// The line callback returns true to go on and false to stop. The name must match installPath
// exactly, including case, unlike the lookups of ReadIniValue.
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
        // Blanks and a carriage return stay in the value: "installPath = D:\G\r" gives " D:\G\r".
        result = raw.substr(eq + 1);
        return false;
    });
    return result;
}

std::string TrimIniText(const std::string& text) { return std::string(TrimIniBlanks(text)); }

bool IniNameEquals(const std::string& a, const std::string& b) { return common::equals_ignore_ascii_case(a, b); }

bool ReadIniValue(const std::string& text, const std::string& section, const std::string& key, std::string& value) {
    // The view points into `text`, so the mark is skipped without copying the file's contents.
    auto found = common::read_ini_value(std::string_view(text).substr(AfterBom(text)), section, key, &TrimIniBlanks);
    if (!found) return false;
    value = std::move(*found);
    return true;
}

std::string ExpandPercentVars(const std::string& text, std::vector<std::string>* unset) {
    return common::expand_percent_vars(text, [](const std::string& name) { return platform::GetEnvironment(name); },
                                       unset);
}

std::filesystem::path IniTextPath(const std::string& value) { return common::ini_text_path(value); }

std::filesystem::path ResolveIniPath(const std::string& value, const std::filesystem::path& base) {
    const std::string text = ExpandPercentVars(value);
    const std::filesystem::path path = IniTextPath(text);
    // Tested after the expansion, so "%ROOT%\mods" counts as absolute when ROOT holds "D:\Data",
    // and `base` is then left out.
    if (IsDriveAbsolute(text) || HasRootName(text)) return path.lexically_normal();
    return (base / path).lexically_normal();
}

}  // namespace Game
