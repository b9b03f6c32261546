// The vocabulary of every game-file check: the level, the strict level's options, and the
// result with its counters, examples and one-line summary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "integrity/manifest.h"

namespace Integrity {

enum class Level : std::uint32_t { off = 0, size = 1, scripts = 2, full = 3, strict = 4 };

struct StrictOptions {
    const Manifest* reference = nullptr;
    std::filesystem::path user_folder;  // empty: no user-folder scan
    bool binaries_by_size = false;
    // The launcher's executable, the launcher folder, the run's cache folder.
    std::array<std::filesystem::path, 3> launcher_paths;
};

struct Result {
    bool ran = false;
    Level level = Level::off;
    std::string build;
    std::string manifest_id;
    std::int32_t checked = 0;
    std::int32_t hashed = 0;
    std::int32_t missing = 0;
    std::int32_t wrong_size = 0;
    std::int32_t wrong_contents = 0;
    std::int32_t unlisted = 0;
    std::int32_t archive_differences = 0;
    std::int32_t overrides = 0;
    std::int32_t unreadable_folders = 0;
    std::vector<std::string> excluded;
    std::string exclusion_note;
    std::vector<std::pair<std::string, std::string>> examples;  // (label, reason)
    double seconds = 0;
    std::string error;

    bool Differs() const;
};

// How every stage of a check reports a finding: (label, reason).
using ExampleRecorder = std::function<void(const std::string& label, const std::string& reason)>;

// Keeps the first `maximum` findings of one check in its result.
class NoteExample {
public:
    NoteExample(Result& result, std::size_t maximum) : result_(result), maximum_(maximum) {}
    void operator()(const std::string& label, const std::string& reason) const;
    ExampleRecorder Recorder() const;

private:
    Result& result_;
    std::size_t maximum_;
};

// Case-insensitive; leaves `out` untouched on failure.
bool ParseLevel(const std::string& text, Level& out);
std::string LevelName(Level level);
std::string ReportText(const Result& result);

}  // namespace Integrity
