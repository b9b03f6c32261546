#include "content/cache_listing.h"

#include <algorithm>

#include "common/utf8.h"
#include "korvat/pin_store.h"
#include "platform/file.h"

namespace content {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Windows file times count 100 ns from 1601; this many lie between 1601 and 1970.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;

}  // namespace

std::string display_name(const std::string& file) {
    std::string base = file;
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".enc") == 0) base.resize(base.size() - 4);
    const auto dot = base.rfind('.');
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : base.substr(dot);
    const auto dash = stem.rfind('-');
    if (dash == std::string::npos) return base;
    const std::string digest = stem.substr(dash + 1);
    if (digest.size() != 8 || !std::all_of(digest.begin(), digest.end(), is_hex)) return base;
    return stem.substr(0, dash) + extension;
}

std::string windows_name_key(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool is_reserved_name(const std::string& file) {
    // Compared as Windows compares names, on every system, so that the listing hides and the
    // delete refuses the same names everywhere.
    const std::string key = windows_name_key(file);
    return key == Tls::kKnownServersFile || key == "pending_delete.json";
}

bool is_bare_file_name(const std::string& file) {
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\\') != std::string::npos) {
        return false;
    }
    // A ':' names a drive ("C:x.zip") or a stream of a file ("known_servers.json::$DATA") on
    // Windows.
    if (file.find(':') != std::string::npos) return false;
    return true;
}

std::vector<ContentEntry> list_cache(const std::filesystem::path& folder) {
    std::vector<ContentEntry> entries;
    std::vector<platform::DirEntry> listing;
    if (platform::ListFolder(folder, listing) != 0) return entries;
    for (const auto& item : listing) {
        if (is_reserved_name(item.name)) continue;
        platform::FileStatus status;
        // Links are not followed: a link in the cache is no cached file of ours.
        if (platform::StatPath(folder / item.name, status, /*no_follow=*/true) != 0) continue;
        if (!status.is_regular || status.is_symlink) continue;
        ContentEntry entry;
        entry.file = common::sanitize_utf8(item.name);
        entry.name = display_name(entry.file);
        entry.bytes = status.size;
        if (status.write_time >= kUnixEpochFileTime)
            entry.downloaded_at = static_cast<std::int64_t>((status.write_time - kUnixEpochFileTime) / 10000);
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ContentEntry& a, const ContentEntry& b) { return a.bytes > b.bytes; });
    return entries;
}

}  // namespace content
