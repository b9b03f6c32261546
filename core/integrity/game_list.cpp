/*
 * Two data paths meet here. The game's JSON list is read from disk, parsed and turned into entries
 * plus a build text. The hash cache is loaded for that build, asked file by file through Match,
 * and written back from a table of digests. The build text ties them together: a cache stored
 * under another build text is not used, so the list has to be parsed before the cache can be
 * loaded. List failures are returned as error texts, while cache failures end in a log line.
 */
#include "integrity/game_list.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "integrity/hash_cache_text.h"
#include "integrity/json_numbers.h"
#include "integrity/paths.h"
#include "game/game_folder.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/outside_file.h"

namespace Integrity {
namespace {

// A digest, a size and a time for each file of the installation, about as long as its list.
constexpr std::uint64_t kMaxHashCacheBytes = 2 * Game::kMaxGameListBytes;

}  // namespace

// Clears the entries first, so a failed read never leaves those of an earlier call. The build text
// is untouched unless parsing gets far enough to set it.
bool ReadGameList(const std::filesystem::path& game_folder, std::vector<ManifestEntry>& entries, std::string& build,
                  std::string& error) {
    entries.clear();
    const auto path = game_folder / "integrity.json";
    std::string content;
    if (const int e = Core::ReadOutsideFile(path, Game::kMaxGameListBytes, content, "the game's files are not verified");
        e != 0) {
        // These three codes mean that something is there but cannot be taken as a list, so the
        // message adds the reason and the size limit. Other codes give the short "could not open"
        // text.
        error = e == platform::kNotRegularFile || e == platform::kFileTooLarge || e == EISDIR
                    ? "could not read " + PathToUtf8(path) + ": " + Core::OutsideFileErrorText(e, Game::kMaxGameListBytes)
                    : "could not open " + PathToUtf8(path);
        return false;
    }
    return ParseGameList(content, entries, build, error);
}

// A false return can still leave the build text set and part of the entries filled, because both
// are written as parsing proceeds. Callers must go by the return value.
bool ParseGameList(std::string_view content, std::vector<ManifestEntry>& entries, std::string& build, std::string& error) {
    entries.clear();
    nlohmann::json doc;
    try {
        // Exceptions are enabled so that the parser's own description of the failure reaches the
        // error text. Only parse errors are caught here; type errors pass through to the caller.
        doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error& e) {
        error = std::string("could not read the game's integrity manifest: ") + e.what();
        return false;
    }
    // A list that is JSON but not an object, or members of the wrong type, throw here; the
    // verification's guard reports them.
    build = doc.value("buildinfo", std::string());
    auto data = doc.find("integritydata");
    if (data == doc.end() || !data->is_array()) {
        error = "the game's integrity manifest has no integritydata array";
        return false;
    }
    // A list without a "format" member counts as format 1.
    std::int64_t format = 1;
    std::string format_text = "1";
    if (auto it = doc.find("format"); it != doc.end()) {
        if (it->is_number() && ReadInt64(*it, format) == NumberFit::TooLarge) {
            // The number is kept as JSON prints it, since it has no int64 value to show. The -1
            // then makes the check below refuse it.
            format_text = it->dump();
            format = -1;
        } else {
            format = it->is_number() ? format : it->get<std::int64_t>();  // not a number: throws
            format_text = std::to_string(format);
        }
    }
    if (format != 1) {
        error = "the game's integrity manifest is format " + format_text + ", and this launcher only knows format " +
                std::to_string(1) + " -- the game was probably updated; a Korvat update should follow";
        return false;
    }
    entries.reserve(data->size());
    for (const auto& element : *data) {
        // Malformed elements are dropped without failing the list. Elements past the third are
        // ignored.
        if (!element.is_array() || element.size() < 3 || !element[0].is_string()) continue;
        ManifestEntry entry;
        entry.path = element[0].get<std::string>();
        std::int64_t size = -1;
        const NumberFit fit = ReadInt64(element[1], size);
        if (fit == NumberFit::TooLarge) {
            error = "the game's integrity manifest lists a size that does not fit: " + entry.path;
            return false;
        }
        // A negative size is handed on as it stands, while a value that is no number leaves the
        // entry's default size. Only a size too large for int64 fails the whole list.
        if (fit == NumberFit::Fits || fit == NumberFit::Negative) entry.size = size;
        if (element[2].is_string()) entry.hash = element[2].get<std::string>();
        entries.push_back(std::move(entry));
    }
    return true;
}

std::filesystem::path HashCachePath(const std::filesystem::path& cache_folder) {
    return cache_folder / "game_integrity_cache.json";
}

// Looks up the exact listed path and compares all three values. With a cached size 100, time 5 and
// digest "ab", a query of 100, 6, "ab" gives null. The pointer refers into the table, so it must
// not be used after that entry is removed or the table destroyed.
const CachedDigest* HashCache::Match(const std::string& path, std::int64_t size, std::int64_t write_time,
                                     const std::string& digest) const {
    if (!loaded) return nullptr;
    auto it = files.find(path);
    if (it == files.end()) return nullptr;
    const CachedDigest& c = it->second;
    // The usable flag is tested because a rejected cache entry holds size 0, time 0 and an empty
    // digest, which could otherwise equal a real query.
    if (!c.usable || c.size != size || c.write_time != write_time || c.digest != digest) return nullptr;
    return &c;
}

HashCache LoadHashCache(const std::filesystem::path& cache_folder, const std::string& build) {
    HashCache cache;
    if (cache_folder.empty()) return cache;
    const auto path = HashCachePath(cache_folder);
    platform::FileStatus status;
    // A cache that cannot be found is ordinary, so this returns without a log line.
    if (platform::StatPath(path, status) != 0) return cache;
    try {
        std::string content;
        if (const int error = Core::ReadOutsideFile(path, kMaxHashCacheBytes, content,
                                                    "every file is hashed as if there were no cache");
            error != 0) {
            // Throwing here sends read failures down the same path as malformed text: one Debug
            // line and an empty cache.
            throw std::runtime_error("could not read " + PathToUtf8(path) + ": " +
                                     Core::OutsideFileErrorText(error, kMaxHashCacheBytes));
        }
        HashCacheText text;
        std::string why;
        if (!ReadHashCacheText(content, text, why)) throw std::runtime_error(why);
        if (text.build != build || !text.has_files) return cache;  // another build: no message
        // The record is filled only after the build and the "files" mark have passed, so a record
        // with loaded unset has no files either.
        cache.files = std::move(text.files);
        cache.build = build;
        cache.loaded = true;
        return cache;
    } catch (const std::exception& e) {
        Log::Debug(std::string("(Integrity) ignoring an unreadable hash cache: ") + e.what());
        return HashCache{};
    }
}

namespace {

// One JSON text as nlohmann writes it; throws for text that is not UTF-8.
std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The cache's text, written straight from the table: names in byte order, no blanks, UTF-8
// kept. Building the whole document first would hold the table twice for a large game.
std::string CacheText(const std::unordered_map<std::string, CachedDigest>& files, const std::string& build) {
    // Sorting pointers avoids copying the paths and digests. They stay valid because the table is
    // not changed during the call.
    std::vector<const std::pair<const std::string, CachedDigest>*> sorted;
    sorted.reserve(files.size());
    for (const auto& item : files) sorted.push_back(&item);
    // The hash table has no fixed order; sorting makes equal tables give equal text.
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string text = "{\"buildinfo\":" + Quoted(build) + ",\"files\":{";
    // The 96 bytes per file are an estimate that saves regrowth; longer entries still fit, as the
    // string grows.
    text.reserve(text.size() + files.size() * 96);
    bool first = true;
    for (const auto* item : sorted) {
        if (!first) text += ',';
        first = false;
        text += Quoted(item->first);
        // The order size, time, digest is what both cache readers expect. A file reads like
        // "a.dat":[10,500,"ab"], and changing the order here means changing both readers.
        text += ":[" + std::to_string(item->second.size) + "," + std::to_string(item->second.write_time) + "," +
                Quoted(item->second.digest) + "]";
    }
    return text + "}}";
}

}  // namespace

// Nothing derived from std::exception leaves this function: a path that is not UTF-8, a failed
// allocation or a failed write ends as a warning, and the next run has no newer cache to use.
void SaveHashCache(const std::filesystem::path& cache_folder, const std::unordered_map<std::string, CachedDigest>& files,
                   const std::string& build) {
    if (cache_folder.empty()) return;
    try {
        // The whole text is built before the disk is touched, so a failure in building it cannot
        // disturb the stored file.
        const std::string text = CacheText(files, build);
        const auto path = HashCachePath(cache_folder);
        // A fresh data folder has no cache folder yet: without it the full check would hash every
        // file again on every run.
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the write
        auto side = path;
        // The suffix is appended to the full name, giving game_integrity_cache.json.tmp in the
        // same folder as the target.
        side += ".tmp";
        if (int e = platform::WriteFileVia(side, path, text)) {
            throw std::runtime_error(e == EIO ? "write failed" : "write failed: " + platform::SystemErrorText(e));
        }
    } catch (const std::exception& e) {
        Log::Warn(std::string("(Integrity) could not save the hash cache: ") + e.what());
    }
}

}  // namespace Integrity
