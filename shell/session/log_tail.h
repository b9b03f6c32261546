// The last log lines of one session, handed to the front end with its exit.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace session {

constexpr std::size_t kLogTailLines = 400;

class LogTail {
public:
    // Appends the line, dropping the oldest when the tail already holds kLogTailLines.
    void push(std::string line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

void push_log_line(LogTail& tail, std::string line);

}  // namespace session
