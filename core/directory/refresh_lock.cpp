/*
 * Hands the lock out in order of arrival: each caller takes a number, and the one at the front
 * holds it.
 */
#include "korvat/refresh_lock.h"

#include <algorithm>
#include <chrono>

namespace Directory {

bool RefreshLock::Lock(const std::function<bool()>& give_up) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_++;
    line_.push_back(ticket);
    while (line_.front() != ticket) {
        if (give_up && give_up()) {
            // Leaving the line at once keeps those behind from waiting for an abandoned number.
            line_.erase(std::find(line_.begin(), line_.end(), ticket));
            changed_.notify_all();
            return false;
        }
        // The 100 ms limit makes give_up polled even when nobody unlocks.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    return true;
}

void RefreshLock::Unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!line_.empty()) line_.pop_front();
    changed_.notify_all();
}

RefreshLock& SharedRefreshLock() {
    static RefreshLock lock;
    return lock;
}

}  // namespace Directory
