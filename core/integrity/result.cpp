/*
 * Turns level names into levels and back, and a finished check into a verdict and one line of
 * text. Findings are held as counters plus a limited number of examples; the checks raise the
 * counters themselves, so the limit on examples never lowers a count. ReportText looks at the
 * error first, then at whether the check ran, and only then at the counters.
 */
#include "integrity/result.h"

#include <cstdio>

#include "base/text.h"

namespace Integrity {

bool Result::Differs() const {
    // The first operand is widened so that the whole sum is done in 64 bits. Unreadable folders
    // are not part of it; the report names them whatever the verdict.
    return static_cast<std::int64_t>(missing) + wrong_size + wrong_contents + unlisted + archive_differences + overrides != 0;
}

void NoteExample::operator()(const std::string& label, const std::string& reason) const {
    if (result_.examples.size() < maximum_) result_.examples.emplace_back(label, reason);
}

ExampleRecorder NoteExample::Recorder() const {
    // The returned function holds a pointer to this object, which must outlive it.
    return [this](const std::string& label, const std::string& reason) { (*this)(label, reason); };
}

bool ParseLevel(const std::string& text, Level& out) {
    const std::string t = ToLowerAscii(text);
    if (t == "off" || t == "none" || t == "false") out = Level::off;
    else if (t == "size") out = Level::size;
    else if (t == "scripts" || t == "script") out = Level::scripts;
    else if (t == "full" || t == "hash") out = Level::full;
    else if (t == "strict") out = Level::strict;
    else return false;
    return true;
}

std::string LevelName(Level level) {
    switch (level) {
        case Level::size: return "size";
        case Level::scripts: return "scripts";
        case Level::full: return "full";
        case Level::strict: return "strict";
        default: return "off";
    }
}

std::string ReportText(const Result& r) {
    if (!r.error.empty()) return "game files not verified: " + r.error;
    if (!r.ran) return "game file verification is off";
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%d files checked in %.1fs (%s)", r.checked, r.seconds, LevelName(r.level).c_str());
    std::string body = buffer;
    if (r.hashed > 0) body += ", " + std::to_string(r.hashed) + " hashed";
    if (r.unreadable_folders != 0) body += ", " + std::to_string(r.unreadable_folders) + " folder(s) could not be read";
    if (!r.Differs()) return "game files verified: " + body;
    std::string text = "game files DIFFER: " + body;
    const std::pair<std::int32_t, const char*> counts[] = {
        {r.missing, " missing"},
        {r.wrong_size, " wrong size"},
        {r.wrong_contents, " wrong contents"},
        {r.unlisted, " not part of the game"},
        {r.archive_differences, " archive entries differ"},
        {r.overrides, " user-folder overrides"},
    };
    for (const auto& [count, words] : counts) {
        if (count != 0) text += ", " + std::to_string(count) + words;
    }
    if (!r.examples.empty()) {
        text += " -- e.g.";
        // At most three examples go into the line, however many were kept.
        for (std::size_t i = 0; i < r.examples.size() && i < 3; ++i) {
            text += " " + r.examples[i].first + " (" + r.examples[i].second + ")";
        }
    }
    return text;
}

}  // namespace Integrity
