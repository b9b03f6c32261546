/*
 * Turns the system clock's time since the epoch into whole seconds, rounding down.
 */
#include "lib/clock.h"

#include <chrono>

namespace lib {

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Must come before the cast, which would turn a negative count into a huge unsigned number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace lib
