// The current time in whole Unix seconds.
#pragma once

#include <cstdint>

namespace lib {

// Seconds since 1970-01-01 00:00:00 UTC; 0 when the system clock stands before that.
std::uint64_t unix_now();

}  // namespace lib
