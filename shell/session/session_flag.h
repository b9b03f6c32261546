// Whether a game session is wanted, for the whole process: the shell's Discord presence waits on
// it and steps aside while it is true.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace session {

struct SessionFlag {
    std::mutex mutex;
    std::condition_variable changed;
    bool wanted = false;
};

// The process's flag, made on first use holding false.
std::shared_ptr<SessionFlag> session_flag();
// Stores `wanted` and wakes every waiter when it differs from the stored value.
void set_session_flag(bool wanted);
bool session_wanted();

}  // namespace session
