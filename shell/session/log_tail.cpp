/*
 * Keeps a bounded list of log lines; push and lines take the same mutex, so a reader gets a
 * consistent copy while another thread adds.
 */
#include "session/log_tail.h"

namespace session {

void LogTail::push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.size() >= kLogTailLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> LogTail::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void push_log_line(LogTail& tail, std::string line) { tail.push(std::move(line)); }

}  // namespace session
