// Shared with the shell by design: the one refresh lock of the process. The session core's client and the shell's sign-in state
// both rotate the stored refresh token: the service accepts each refresh token once, so two
// refreshes that read the same stored token at once lose the sign-in for good (the second is
// refused as a reused sign-in). Both halves take this lock around a whole refresh, request
// included, and read the stored token again once they hold it.
//
// Waiters are served in arrival order. A wait can be given up (the program quits, a command is
// abandoned); its place in line is then freed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace Directory {

class RefreshLock {
public:
    // Waits for the lock in slices of at most 100 ms; false, without the lock, once `give_up`
    // answers true.
    bool Lock(const std::function<bool()>& give_up = {});
    void Unlock();

    // Holds the lock for its life when `held()`.
    class Guard {
    public:
        explicit Guard(RefreshLock& lock, const std::function<bool()>& give_up = {})
            : lock_(lock), held_(lock.Lock(give_up)) {}
        ~Guard() {
            if (held_) lock_.Unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool held() const { return held_; }

    private:
        RefreshLock& lock_;
        bool held_;
    };

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint64_t> line_;  // the holder first, then the waiters in arrival order
    std::uint64_t next_ = 0;
};

RefreshLock& SharedRefreshLock();

}  // namespace Directory
