#include "integrity/verify.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "integrity/archives.h"
#include "integrity/digest.h"
#include "integrity/game_list.h"
#include "integrity/paths.h"
#include "integrity/scans.h"
#include "integrity/xxhash.h"
#include "platform/file.h"

namespace Integrity {
namespace {

bool IsCancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

const char kCancelled[] = "the check was cancelled";

bool IsExistingFolder(const std::filesystem::path& path) {
    platform::FileStatus status;
    return platform::StatPath(path, status) == 0 && status.is_directory;
}

// Whether the level digests this listed file.
bool Digested(Level level, const ManifestEntry& entry, const StrictOptions* strict) {
    switch (level) {
        case Level::scripts: return entry.hash.size() == 16 && StartsWithAny(entry.path, {"/lua/", "/ui/"});
        case Level::full: return entry.hash.size() == 16;
        case Level::strict:
            return entry.hash.size() == 64 &&
                   (StartsWithAny(entry.path, {"/lua/", "/ui/"}) || (!strict->binaries_by_size && IsBinaryPath(entry.path)));
        default: return false;
    }
}

// Checks of the strict level before anything is read; false with the result's error set.
bool AcceptReference(Result& result, const StrictOptions* strict) {
    if (!strict || !strict->reference) {
        result.error = "a strict check needs the server's reference manifest, and none was given";
        return false;
    }
    const Manifest& m = *strict->reference;
    result.manifest_id = m.id;
    if (m.format != 2) {
        result.error = "manifest format outdated (format " + std::to_string(m.format) + ")";
        return false;
    }
    if (!m.root_complete) {
        result.error = "manifest format outdated (root_complete missing)";
        return false;
    }
    if (!strict->user_folder.empty() && !IsExistingFolder(strict->user_folder)) {
        result.error = "the game's user folder " + PathToUtf8(strict->user_folder) + " does not exist";
        return false;
    }
    return true;
}

// Reads the job statuses into the result; false when the check cannot reach a verdict.
bool ReadStatuses(const HashJobContext& context, Result& result, const NoteExample& note, bool& cache_changed) {
    result.hashed = static_cast<std::int32_t>(context.jobs.size());
    for (std::size_t i = 0; i < context.jobs.size(); ++i) {
        const HashJob& job = context.jobs[i];
        switch (context.statuses[i].load()) {
            case kJobMatches: cache_changed = true; break;
            case kJobCannotOpen:
                ++result.missing;
                note(job.path, "missing");
                break;
            case kJobDiffers:
                ++result.wrong_contents;
                note(job.path, "hash");
                break;
            case kJobLibraryFailed:
                result.error = "could not compute the SHA-256 digest of " + job.path + " (the digest library failed)";
                return false;
            case kJobWorkerFailed: {
                std::string why = "unknown error";
                for (const auto& [index, text] : context.failures) {
                    if (index == i) why = text;
                }
                result.error = "could not digest " + job.path + ": " + why;
                return false;
            }
            default:
                // No worker finished this job (and no cancel stopped them): never a match.
                result.error = "the digest of " + job.path + " was never computed";
                return false;
        }
    }
    return true;
}

// Work that runs on a thread of its own beside the caller's, or at once on the caller's when no
// thread can start; Wait joins it and hands on what it threw.
class Beside {
public:
    explicit Beside(std::function<void()> work) : work_(std::move(work)) {
        try {
            thread_.emplace([this] { Run(); });
        } catch (const std::system_error&) {
            Run();
        }
    }
    ~Beside() {
        if (thread_ && thread_->joinable()) thread_->join();
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    void Wait() {
        if (thread_ && thread_->joinable()) thread_->join();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void Run() {
        try {
            work_();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    std::function<void()> work_;
    std::exception_ptr failure_;
    std::optional<std::thread> thread_;  // last: the work and its outcome are in place before it starts
};

// A listed file that only its digest can vouch for; the hash cache is asked once the whole list
// has been looked at.
struct Candidate {
    const ManifestEntry* entry;
    std::uint64_t size;
    std::int64_t write_time;
};

std::filesystem::path FullPath(const std::filesystem::path& game_folder, const std::string& entry_path) {
    std::string_view relative = entry_path;
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    return game_folder / std::filesystem::path(std::u8string(relative.begin(), relative.end()));
}

}  // namespace

Result VerifyUnguarded(const std::filesystem::path& game_folder, Level level, const std::filesystem::path& cache_folder,
                       std::size_t max_examples, const std::atomic<bool>* cancel, const StrictOptions* strict) {
    Result result;
    result.level = level;
    if (level == Level::off) return result;
    if (!Xxh64SelfTest()) {
        result.error = "xxHash64 self-test failed; refusing to report on file contents";
        return result;
    }
    if (level == Level::strict && !AcceptReference(result, strict)) return result;
    const NoteExample note(result, max_examples);
    const ExampleRecorder recorder = note.Recorder();
    const auto started = std::chrono::steady_clock::now();

    std::vector<ManifestEntry> entries;
    const Manifest* reference = level == Level::strict ? strict->reference : nullptr;
    if (reference) {
        result.build = reference->game;
        if (reference->build >= 1) result.build += " build " + std::to_string(reference->build);
        entries.reserve(reference->root.size());
        for (const auto& e : reference->root) entries.push_back({EntryPathOf(e.path), e.size, e.hash});
    } else if (!ReadGameList(game_folder, entries, result.build, result.error)) {
        return result;
    }

    // The hash cache is read beside the walk over the list, and asked only once the list is
    // walked. (Not beside the reading of the list: the list's parsed document and the cache
    // would be in memory together.)
    HashCache cache;
    std::optional<Beside> cache_reader;
    if (level == Level::full) {
        cache_reader.emplace([&cache, &cache_folder, &result] { cache = LoadHashCache(cache_folder, result.build); });
    }

    KeySet listed_keys;
    listed_keys.reserve(entries.size());
    std::vector<Candidate> candidates;
    for (const ManifestEntry& entry : entries) {
        if (IsCancelled(cancel)) {
            result.error = kCancelled;
            return result;
        }
        listed_keys.insert(KeyOf(entry.path));
        if (entry.path == "/startup.ini") continue;
        if (reference && MatchesVolatile(reference->volatile_globs, std::string_view(entry.path).substr(1))) continue;
        const auto full_path = FullPath(game_folder, entry.path);
        platform::FileStatus status;
        if (platform::StatPath(full_path, status) != 0) {
            ++result.missing;
            note(entry.path, "missing");
            continue;
        }
        ++result.checked;
        if (entry.size >= 0 && static_cast<std::uint64_t>(entry.size) != status.size) {
            ++result.wrong_size;
            note(entry.path, "size");
            continue;
        }
        if (!Digested(level, entry, strict)) continue;
        // The status above already followed links; its time is the one the cache holds.
        candidates.push_back({&entry, status.size, static_cast<std::int64_t>(status.write_time)});
    }

    // The files the old cache vouches for; the new table is built only when it is saved.
    std::vector<std::pair<const std::string*, const CachedDigest*>> carried;
    std::vector<const Candidate*> to_digest;
    bool cache_dropped = false;
    auto ask_cache = [&] {
        if (cache_reader) cache_reader->Wait();
        for (const Candidate& c : candidates) {
            const ManifestEntry& entry = *c.entry;
            if (level == Level::full && c.write_time != 0) {
                if (const CachedDigest* hit = cache.Match(entry.path, static_cast<std::int64_t>(c.size), c.write_time, entry.hash)) {
                    carried.emplace_back(&entry.path, hit);
                    continue;
                }
            }
            to_digest.push_back(&c);
        }
        // A cache that vouched for every file is not written again: it goes here, off the
        // caller's way.
        if (to_digest.empty() && cache.loaded) {
            carried.clear();
            cache = HashCache{};
            cache_dropped = true;
        }
    };
    // Without a reference the unlisted scan needs only the listed names: it walks the folders
    // while the cache is asked beside it. Its findings are noted after those of the digests.
    int unlisted = 0;
    std::int32_t unreadable_folders = 0;
    std::vector<std::string> unlisted_labels;
    bool scanned = false;
    auto scan_unlisted = [&] {
        unlisted = ScanUnlisted(
            game_folder, listed_keys, [&](const std::string& label) { unlisted_labels.push_back(label); }, cancel,
            unreadable_folders);
        scanned = true;
    };
    if (!reference && !candidates.empty()) {
        Beside asking(ask_cache);
        scan_unlisted();
        asking.Wait();
    } else {
        ask_cache();
    }
    bool cache_changed = false;

    // The jobs are made here, not beside: what the check keeps is allocated by its own thread.
    std::vector<HashJob> jobs;
    jobs.reserve(to_digest.size());
    for (const Candidate* c : to_digest) {
        const ManifestEntry& entry = *c->entry;
        jobs.push_back({entry.path, FullPath(game_folder, entry.path), entry.hash, c->size, c->write_time});
    }
    HashJobContext context(jobs, cancel);
    if (!jobs.empty()) RunDigestJobs(context);
    if (IsCancelled(cancel)) {
        result.error = kCancelled;
        return result;
    }
    if (!ReadStatuses(context, result, note, cache_changed)) return result;
    const bool save_cache = level == Level::full && !cache_dropped && (cache_changed || !cache.loaded);

    if (reference) {
        CompareArchives(game_folder, *reference, listed_keys, result, recorder, cancel);
        const auto exclusions = LauncherExclusions(game_folder, *reference, strict->launcher_paths, result.exclusion_note);
        std::vector<std::filesystem::path> excluded_paths;
        for (const auto& x : exclusions) {
            result.excluded.push_back(x.shown);
            excluded_paths.push_back(x.path);
        }
        if (!IsCancelled(cancel)) {
            // The exclusions are absolute; the walk's paths are too only when the game folder is.
            const auto absolute_game = AbsoluteOrEmpty(game_folder);
            ScanWholeRoot(absolute_game.empty() ? game_folder : absolute_game, listed_keys, KeySetOf(excluded_paths),
                          *reference, result, recorder, cancel);
        }
        if (!IsCancelled(cancel) && !strict->user_folder.empty()) {
            ScanUserFolder(game_folder, strict->user_folder, result, recorder, cancel);
        }
    } else {
        if (!scanned) scan_unlisted();
        result.unlisted = unlisted;
        result.unreadable_folders += unreadable_folders;
        for (const std::string& label : unlisted_labels) note(label, "unlisted");
    }
    if (IsCancelled(cancel)) {
        result.error = kCancelled;
        return result;
    }
    result.ran = true;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (save_cache) {
        std::unordered_map<std::string, CachedDigest> table;
        table.reserve(carried.size() + jobs.size());
        for (const auto& [path, value] : carried) table[*path] = *value;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (context.statuses[i].load() != kJobMatches) continue;
            const HashJob& job = jobs[i];
            table[job.path] = {true, static_cast<std::int64_t>(job.size), job.write_time, job.expected};
        }
        SaveHashCache(cache_folder, table, result.build);
    }
    return result;
}

Result Verify(const std::filesystem::path& game_folder, Level level, const std::filesystem::path& cache_folder,
              std::size_t max_examples, const std::atomic<bool>* cancel, const StrictOptions* strict) {
    try {
        return VerifyUnguarded(game_folder, level, cache_folder, max_examples, cancel, strict);
    } catch (const std::exception& e) {
        Result result;
        result.level = level;
        if (level == Level::strict && strict && strict->reference) result.manifest_id = strict->reference->id;
        result.error = std::string("the check hit an error: ") + e.what();
        return result;
    }
}

}  // namespace Integrity
