// Captures what the core hands to its two sinks in this test process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "korvat/core_api.h"

namespace runtime_test {

struct Captured {
    std::mutex mutex;
    std::vector<std::string> states;
    std::vector<std::string> logs;
};

inline Captured& Sinks() {
    static Captured captured;
    return captured;
}

inline void CaptureState(const char* text) {
    std::lock_guard<std::mutex> lock(Sinks().mutex);
    Sinks().states.emplace_back(text);
}

inline void CaptureLog(const char* text) {
    std::lock_guard<std::mutex> lock(Sinks().mutex);
    Sinks().logs.emplace_back(text);
}

// Clears what was captured and installs both capturing sinks.
inline void StartCapture() {
    {
        std::lock_guard<std::mutex> lock(Sinks().mutex);
        Sinks().states.clear();
        Sinks().logs.clear();
    }
    core_set_sinks(CaptureState, CaptureLog);
}

inline std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(Sinks().mutex);
    return Sinks().logs;
}

inline std::vector<std::string> States() {
    std::lock_guard<std::mutex> lock(Sinks().mutex);
    return Sinks().states;
}

// The message part of a captured log line (after the tag and the separator).
inline std::string MessageOf(const std::string& line) {
    const std::string mark = "\xE2\x80\xBA ";
    auto at = line.find(mark);
    return at == std::string::npos ? line : line.substr(at + mark.size());
}

// The message parts of the lines whose tag is `tag` ("Warn", "Error", ...).
inline std::vector<std::string> MessagesTagged(const std::string& tag) {
    std::vector<std::string> out;
    for (const auto& line : Logs()) {
        std::string padded = tag;
        padded.resize(6, ' ');
        if (line.size() > 10 && line.compare(10, 6, padded) == 0) out.push_back(MessageOf(line));
    }
    return out;
}

}  // namespace runtime_test
