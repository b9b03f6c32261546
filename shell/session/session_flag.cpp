/*
 * Keeps one process-wide flag behind a mutex and a condition variable, so that threads can wait
 * for a change; storing the same value again wakes nobody.
 */
#include "session/session_flag.h"

namespace session {

std::shared_ptr<SessionFlag> session_flag() {
    static const std::shared_ptr<SessionFlag> flag = std::make_shared<SessionFlag>();
    return flag;
}

void set_session_flag(bool wanted) {
    auto flag = session_flag();
    std::lock_guard<std::mutex> lock(flag->mutex);
    if (flag->wanted == wanted) return;
    flag->wanted = wanted;
    flag->changed.notify_all();
}

bool session_wanted() {
    auto flag = session_flag();
    std::lock_guard<std::mutex> lock(flag->mutex);
    return flag->wanted;
}

}  // namespace session
