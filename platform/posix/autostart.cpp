/*
 * Turns starting a program at login on or off by writing or removing a desktop entry in the
 * autostart folder under the user's configuration folder. Enabling and disabling both get the
 * file's path from AutostartEntryPath, so they must be given the same name, though ASCII case may
 * differ. The result tells whether finding or creating the folder failed (Open) or changing the
 * entry did (Change).
 */
#include "platform/autostart.h"

#include <cerrno>
#include <system_error>

#include "platform/file.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

std::filesystem::path AutostartFolder() {
    std::filesystem::path config;
    if (!GetKnownFolder(KnownFolder::RoamingAppData, config)) return {};
    return config / "autostart";
}

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool ValidUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
        // 9 marks a byte that cannot start a sequence. The length test keeps the reads at i + k
        // inside the text: 0xE2 as the last byte leaves 1 <= 2 and is refused.
        if (extra == 9 || text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// The program path as the one quoted argument of Exec. Inside the quotes '"', '`', '$' and '\'
// take a backslash; the value's own escape rule then doubles every backslash; '%' starts a field
// code and is written "%%". A control character has no form that a reader would give back, so
// such a path is refused.
bool ExecValue(const std::string& path, std::string& out) {
    if (!ValidUtf8(path)) return false;
    out.clear();
    out.push_back('"');
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
        if (c == '"' || c == '`' || c == '$') out.append(2, '\\');
        // With the push below this makes four backslashes for one; a$b% comes out as "a\\$b%%".
        if (c == '\\') out.append(3, '\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return true;
}

}  // namespace

std::filesystem::path AutostartEntryPath(const std::string& name) {
    const auto folder = AutostartFolder();
    // Without this an empty folder would give a relative path, and the entry would land in the
    // working directory.
    if (folder.empty()) return {};
    return folder / (LowerAscii(name) + ".desktop");
}

AutostartResult EnableAutostart(const std::string& name, const std::filesystem::path& program) {
    const auto entry = AutostartEntryPath(name);
    if (entry.empty()) return {AutostartStep::Open, ENOENT};
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return {AutostartStep::Open, ec.value()};
    std::string exec;
    // Refused before the write, so an existing entry stays as it was.
    if (!ExecValue(program.string(), exec)) return {AutostartStep::Change, EINVAL};
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                             "\nX-GNOME-Autostart-enabled=true\n";
    if (int e = WriteFileAtomically(entry, text); e != 0) return {AutostartStep::Change, e};
    return {};
}

AutostartResult DisableAutostart(const std::string& name) {
    const auto entry = AutostartEntryPath(name);
    if (entry.empty()) return {};
    const int e = RemoveFile(entry);
    // A missing file or folder means autostart is already off, which counts as success.
    if (e == 0 || e == ENOENT || e == ENOTDIR) return {};
    return {AutostartStep::Change, e};
}

}  // namespace platform
