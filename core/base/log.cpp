/*
 * Turns each message into one line and hands it to the log sink, then to launcher.log. The message
 * loses its ANSI colours, has its control characters escaped and gets a time and a padded tag in
 * front. One mutex covers both the sink call and the file write, so the two receive lines in the
 * same order. Between Open and Close the file is held open; outside that span each line is
 * appended on its own.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "platform/file.h"
#include "platform/clock.h"
#include "base/end.h"
#include "base/launcher.h"

namespace Log {
namespace {

std::mutex g_log_mutex;
platform::AppendFile g_file;  // guarded by g_log_mutex
bool g_file_open = false;

const char* Tag(Category c) {
    switch (c) {
        case Category::Core: return "Core";
        case Category::Game: return "Game";
        case Category::Net: return "Net";
        case Category::Mods: return "Mods";
        case Category::Warn: return "Warn";
        case Category::Error: return "Error";
        case Category::Debug: return "Debug";
    }
    return "Core";
}

template <typename Text>
Text StripAnsiT(const Text& text) {
    Text out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != 0x1B) {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            // In "\x1b[97mHi" j stops at the 'm', index 4, and the loop's ++i moves on to the 'H'.
            // A sequence cut off by the end of the text is dropped whole.
            std::size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            // Skip the final unit of the sequence, whatever it is.
            i = j < text.size() ? j : j - 1;
        }
        // A lone ESC, or ESC not followed by '[': only the ESC is dropped.
    }
    return out;
}

// The caller holds g_log_mutex. The flush after each line keeps it from waiting in a buffer if the
// process dies.
void WriteLocked(const std::string& line_with_newline) {
    if (g_file_open) {
        g_file.Write(line_with_newline);
        g_file.Flush();
    } else {
        platform::AppendToFileOnce(FilePath(), line_with_newline);
    }
}

}  // namespace

std::string StripAnsi(const std::string& text) { return StripAnsiT(text); }
WideString StripAnsi(const WideString& text) { return StripAnsiT(text); }

std::string Highlight(const std::string& text) { return "\x1b[97m" + text + "\x1b[0m"; }
WideString Highlight(const WideString& text) { return u"\x1b[97m" + text + u"\x1b[0m"; }

std::string EscapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up pass through and UTF-8 stays intact; as negative chars
    // they would compare below 0x20.
    for (unsigned char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TimeOfDay() {
    platform::LocalTime t = platform::LocalTimeNow();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return buf;
}

std::string FormatLine(const std::string& time_of_day, Category category, const std::string& message) {
    std::string tag = Tag(category);
    tag.resize(6, ' ');
    // Stripping comes before escaping: an escaped ESC is plain text, and its colour code would
    // stay in the line.
    return time_of_day + "  " + tag + " \xE2\x80\xBA " + EscapeControls(StripAnsi(message));
}

std::filesystem::path FilePath() { return LauncherDirectory() / "logs" / "launcher.log"; }

void Write(Category category, const std::string& message) {
    const std::string time = TimeOfDay();
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const std::string line = FormatLine(time, category, message);
    // The sink runs with g_log_mutex held, and the mutex is not recursive, so a sink that logs
    // would deadlock.
    Core::EmitLog(line.c_str());
    WriteLocked(line + "\n");
}

void WriteWithoutFile(Category category, const std::string& message) {
    const std::string time = TimeOfDay();
    std::lock_guard<std::mutex> lock(g_log_mutex);
    Core::EmitLog(FormatLine(time, category, message).c_str());
}

void Write(Category category, const WideString& message) {
    // Invalid UTF-16 is replaced rather than refused: a log line never throws.
    Write(category, WideToUtf8Lenient(StripAnsi(message)));
}

void Fatal(const std::string& message) {
    Error(message);
    Core::FatalError();
}

void Open() {
    const std::filesystem::path folder = LauncherDirectory() / "logs";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    bool opened;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_file.Close();
        opened = g_file.OpenTruncate(FilePath());
        g_file_open = opened;
    }
    // Reported only after the lock is released, because Error takes g_log_mutex again.
    if (!opened) Error(u"Could not create the log file " + FilePath().u16string());
}

void Close() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_file.Close();
    g_file_open = false;
}

}  // namespace Log
