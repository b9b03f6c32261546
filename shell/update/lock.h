// The update lock: update_download, update_install and update_rollback each hold it from start
// to end, so at most one of them works at a time; a second caller waits, it is not refused.
#pragma once

#include <mutex>

namespace update {

std::mutex& update_lock();

}  // namespace update
